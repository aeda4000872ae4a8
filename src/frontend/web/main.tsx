import { render } from "preact";
import { AppModel } from "./app/model.js";
import { connectBridge } from "./bridge/connect.js";
import { ServiceClient } from "./service/client.js";
import { App } from "./ui/App.js";
import "./styles.css";

const model = new AppModel(new ServiceClient(connectBridge()));
const root = document.getElementById("app");
if (root) render(<App model={model} />, root);
void model.startUp();
