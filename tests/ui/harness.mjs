// What the browser tests share: the program in browser mode on a scratch
// data folder, Debian's Chromium driven by playwright-core, calls of the
// bridge from outside the page, and the page's text tables.
import { spawn } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const frontendModules = path.join(here, "../../src/frontend/node_modules");
const textsDir = path.join(here, "../../src/frontend/web/i18n/texts");

export const languages = ["en", "vi", "zh", "ja", "ko", "pt"];

// The program under test: the path CTest passes.
export function programPath() {
    const program = process.env.TESSALINE_PROGRAM;
    if (!program) throw new Error("TESSALINE_PROGRAM must name the tessaline program");
    return program;
}

// The chromium on PATH. Missing, the tests fail: CI installs it.
export function chromiumPath() {
    for (const dir of (process.env.PATH ?? "").split(":")) {
        if (!dir) continue;
        const candidate = path.join(dir, "chromium");
        try {
            fs.accessSync(candidate, fs.constants.X_OK);
            return candidate;
        } catch {
            // not in this folder
        }
    }
    throw new Error("chromium is not installed (it is not on PATH): install the Debian package chromium");
}

export function scratchDir(label) {
    return fs.mkdtempSync(path.join(os.tmpdir(), `tessaline-ui-${label}-`));
}

// Runs the program on `dataDir` with `args`; its exit status and output.
export async function runProgram(dataDir, args) {
    const child = spawn(programPath(), args, { env: programEnv(dataDir), stdio: ["ignore", "pipe", "pipe"] });
    let stdout = "";
    let stderr = "";
    child.stdout.on("data", (chunk) => (stdout += chunk));
    child.stderr.on("data", (chunk) => (stderr += chunk));
    const [code] = await once(child, "exit");
    return { code, stdout, stderr };
}

function programEnv(dataDir, extra = {}) {
    return { ...process.env, TESSALINE_DATA_DIR: dataDir, TESSALINE_KEY_DIR: path.join(dataDir, "keys"), ...extra };
}

// "tessaline ui" (with `args`, by default --no-browser) on `dataDir`, ready
// once it has printed the address to open (nothing else is waited for).
export async function startProgram(dataDir, { args = ["--no-browser"], env = {} } = {}) {
    const child = spawn(programPath(), ["ui", ...args], {
        env: programEnv(dataDir, env),
        stdio: ["ignore", "pipe", "pipe"],
    });
    let stderr = "";
    child.stderr.on("data", (chunk) => (stderr += chunk));
    const lines = createInterface({ input: child.stdout });
    const exited = once(child, "exit");
    const first = await Promise.race([
        once(lines, "line").then(([line]) => line),
        exited.then(([code]) => {
            throw new Error(`tessaline ui ended with ${code} before printing its address:\n${stderr}`);
        }),
    ]);
    if (!first.startsWith("http://")) throw new Error(`not an address: ${first}`);
    const url = new URL(first);
    const token = new URLSearchParams(url.hash.slice(1)).get("token") ?? "";
    return {
        url: first,
        origin: url.origin,
        host: url.host,
        token,
        stderr: () => stderr,
        // Ends the program as Ctrl-C does; its exit status.
        async stop() {
            if (child.exitCode !== null) return child.exitCode;
            child.kill("SIGINT");
            const [code] = await exited;
            return code;
        },
    };
}

// One operation through the bridge, as the page calls it; the parsed answer.
export async function call(program, op, args = []) {
    const response = await fetch(`${program.origin}/api/call`, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Tessaline-Token": program.token },
        body: JSON.stringify({ op, args }),
    });
    if (response.status !== 200) throw new Error(`${op}: HTTP ${response.status}`);
    return response.json();
}

// A headless Chromium with its own profile; names in `hostRules` resolve to
// loopback, as a DNS rebinding attack would have them. With `bypassCSP`,
// tests may add scripts to the page.
export async function launchBrowser({ hostRules = "", bypassCSP = false } = {}) {
    const args = [
        "--no-sandbox",
        "--disable-gpu",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--no-first-run",
    ];
    if (hostRules) args.push(`--host-resolver-rules=${hostRules}`);
    const profile = scratchDir("profile");
    const context = await chromium.launchPersistentContext(profile, {
        executablePath: chromiumPath(),
        headless: true,
        args,
        viewport: { width: 1180, height: 780 },
        bypassCSP,
    });
    return {
        context,
        async close() {
            await context.close();
            fs.rmSync(profile, { recursive: true, force: true });
        },
    };
}

// The text tables of the page, read from their sources: each is one object
// literal of plain strings.
export function textTable(language) {
    const source = fs.readFileSync(path.join(textsDir, `${language}.ts`), "utf8");
    const start = source.indexOf("{", source.indexOf("export const"));
    const end = source.lastIndexOf("}");
    return Function(`"use strict"; return (${source.slice(start, end + 1)});`)();
}

// The page harness (page_harness.tsx) as one script, bundled with the
// front end's own esbuild and Preact.
export async function pageHarness() {
    const { build } = await import(path.join(frontendModules, "esbuild/lib/main.js"));
    const result = await build({
        entryPoints: [path.join(here, "page_harness.tsx")],
        bundle: true,
        write: false,
        format: "iife",
        target: ["es2022"],
        jsx: "automatic",
        jsxImportSource: "preact",
        nodePaths: [frontendModules],
        logLevel: "silent",
    });
    return result.outputFiles[0].text;
}

// A page of the program with the page harness added: the harness is an
// extra script, which only a browser that ignores the page's policy may
// add; the page itself is unchanged.
export async function openHarnessedPage(browser, program) {
    const page = await browser.context.newPage();
    await page.goto(program.url);
    await page.getByRole("button", { name: "Share" }).waitFor();
    await page.addScriptTag({ content: await pageHarness() });
    return page;
}
