// The user interface in browser mode, in Debian's Chromium: the page loads
// cleanly and talks to nobody else, the lock screen with right and wrong
// passwords, the frame in every language, and the refusals a browser can
// provoke (no token, another host name, another site).
import assert from "node:assert/strict";
import { once } from "node:events";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import {
    call,
    languages,
    launchBrowser,
    openHarnessedPage,
    runProgram,
    scratchDir,
    startProgram,
    textTable,
} from "./harness.mjs";

const appPassword = "correct-horse";
const screenshots = process.env.TESSALINE_UI_SCREENSHOTS ?? "";

let browser;
before(async () => {
    browser = await launchBrowser({ hostRules: "MAP rebound.test 127.0.0.1" });
});
after(async () => {
    await browser?.close();
});

// A fresh data folder with `settings` in its settings.json.
function dataFolder(label, settings = {}) {
    const dir = scratchDir(label);
    fs.writeFileSync(path.join(dir, "settings.json"), JSON.stringify({ logDir: path.join(dir, "logs"), ...settings }));
    return dir;
}

// Opens the program's address in a new tab and records what goes wrong.
async function openPage(program) {
    const page = await browser.context.newPage();
    const problems = [];
    const requests = [];
    page.on("console", (message) => {
        if (message.type() === "error") problems.push(`console: ${message.text()}`);
    });
    page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
    page.on("request", (request) => requests.push(request.url()));
    page.on("websocket", (socket) => requests.push(socket.url()));
    await page.goto(program.url);
    return { page, problems, requests };
}

async function lockWithPassword(program) {
    assert.deepEqual(await call(program, "SetAppPassword", ["", appPassword]), { result: null });
    assert.deepEqual(await call(program, "Lock"), { result: null });
}

describe("browser mode", () => {
    test("the page loads without errors and asks no other host", async () => {
        const program = await startProgram(dataFolder("load"));
        try {
            const { page, problems, requests } = await openPage(program);
            await page.getByRole("button", { name: "Share" }).waitFor();
            await page.getByRole("status").filter({ hasText: "Not sharing" }).waitFor();
            // The event socket is open once the service's events reach the page.
            await page.waitForFunction(() => document.documentElement.lang === "en");
            assert.ok(requests.some((url) => url.startsWith(`ws://${program.host}/api/events?token=`)), requests.join("\n"));
            for (const url of requests) {
                const { protocol, host } = new URL(url);
                assert.ok(host === program.host || protocol === "data:", `request to another host: ${url}`);
            }
            if (screenshots) await page.screenshot({ path: path.join(screenshots, "share-view.png") });
            assert.deepEqual(problems, []);
            await page.close();
        } finally {
            assert.equal(await program.stop(), 0);
        }
    });

    test("unlocking with the right password, a wrong one, and the wait after many", async () => {
        const program = await startProgram(dataFolder("lock"));
        try {
            await lockWithPassword(program);
            const { page, problems } = await openPage(program);
            const field = page.getByLabel("App password");
            const error = page.locator("#lock-error");
            await page.getByRole("heading", { name: "Tessaline is locked" }).waitFor();
            if (screenshots) await page.screenshot({ path: path.join(screenshots, "lock-screen.png") });

            await field.fill("not-the-password");
            await page.getByRole("button", { name: "Unlock" }).click();
            await page.locator("#lock-error", { hasText: "That password is not correct." }).waitFor();
            // The wrong text is selected, ready to be typed over.
            assert.equal(await field.evaluate((input) => input.selectionEnd - input.selectionStart), "not-the-password".length);

            await field.fill(appPassword);
            await page.getByRole("button", { name: "Unlock" }).click();
            await page.getByRole("heading", { name: "Tessaline is locked" }).waitFor({ state: "detached" });
            assert.equal(await page.locator(".frame").getAttribute("inert"), null);

            // Four wrong passwords are free; after the fifth (here from
            // another tab) the service makes everyone wait, even with the
            // right password.
            await page.getByRole("button", { name: "Lock now" }).click();
            await field.waitFor();
            for (let attempt = 1; attempt <= 5; attempt++) {
                assert.deepEqual(await call(program, "Unlock", [`wrong-${attempt}`]), {
                    error: "that password is not correct",
                });
            }
            await field.fill(appPassword);
            await page.getByRole("button", { name: "Unlock" }).click();
            const wait = await error.filter({ hasText: "Too many wrong passwords. Try again in" }).textContent();
            assert.match(wait ?? "", /Try again in .*30/);
            assert.equal(await page.getByRole("heading", { name: "Tessaline is locked" }).count(), 1);
            assert.deepEqual(problems, []);
            await page.close();
        } finally {
            assert.equal(await program.stop(), 0);
        }
    });

    test("the language of settings.json switches every static text of the frame", async () => {
        const english = textTable("en");
        const frameKeys = [
            "nav.share",
            "nav.people",
            "nav.activity",
            "nav.monitor",
            "nav.integrations",
            "nav.advanced",
            "nav.settings",
            "nav.lockNow",
        ];
        const tags = { en: "en", vi: "vi", zh: "zh-Hans", ja: "ja", ko: "ko", pt: "pt-BR" };
        for (const language of languages) {
            const table = { ...english, ...textTable(language) };
            const program = await startProgram(dataFolder(`lang-${language}`, { language }));
            try {
                await lockWithPassword(program);
                const { page, problems } = await openPage(program);
                await page.getByRole("heading", { name: table["lock.title"] }).waitFor();
                // The page's language tag follows the texts once they are drawn.
                await page.waitForFunction((tag) => document.documentElement.lang === tag, tags[language]);
                const rail = await page.locator(".rail-button span").allTextContents();
                assert.deepEqual(rail.sort(), frameKeys.map((key) => table[key]).sort(), language);
                assert.equal(await page.locator("nav.rail").getAttribute("aria-label"), table["nav.sections"]);
                assert.equal((await page.locator(".status").textContent())?.trim(), table["status.notSharing"]);
                assert.equal(await page.locator("#lock-text").textContent(), table["lock.text"]);
                assert.equal(await page.locator('label[for="lock-password"]').textContent(), table["lock.label"]);
                assert.equal(await page.locator(".lock-card button[type=submit]").textContent(), table["lock.button"]);
                if (language !== "en") assert.notEqual(table["lock.title"], english["lock.title"], language);
                if (screenshots && language === "ja") {
                    await page.screenshot({ path: path.join(screenshots, "lock-screen-ja.png") });
                }
                assert.deepEqual(problems, [], language);
                await page.close();
            } finally {
                assert.equal(await program.stop(), 0);
            }
        }
    });

    test("calls without the token, under another host name or from another site are refused", async () => {
        const program = await startProgram(dataFolder("refusals"));
        // Another site on this computer that knows the token.
        const foreign = http.createServer((_, response) => {
            response.setHeader("Content-Type", "text/html");
            response.end("<!doctype html><title>elsewhere</title>");
        });
        foreign.listen(0, "127.0.0.1");
        await new Promise((resolve) => foreign.once("listening", resolve));
        try {
            const { page } = await openPage(program);
            await page.getByRole("button", { name: "Share" }).waitFor();
            const statusOf = (headers) =>
                page.evaluate(
                    async (given) =>
                        (await fetch("/api/call", { method: "POST", headers: given, body: '{"op":"State","args":[]}' }))
                            .status,
                    headers,
                );
            assert.equal(await statusOf({}), 403);
            assert.equal(await statusOf({ "X-Tessaline-Token": "0".repeat(64) }), 403);
            assert.equal(await statusOf({ "X-Tessaline-Token": program.token }), 200);
            await page.close();

            // A name that resolves to this computer (DNS rebinding) gets nothing, not even the page.
            const rebound = await browser.context.newPage();
            const port = new URL(program.origin).port;
            const answer = await rebound.goto(`http://rebound.test:${port}/`);
            assert.equal(answer?.status(), 403);
            assert.equal((await rebound.textContent("body"))?.trim(), "host not allowed");
            await rebound.close();

            // Another site's script is refused by its Origin, token or not.
            const other = await browser.context.newPage();
            await other.goto(`http://127.0.0.1:${foreign.address().port}/`);
            const refused = other.waitForResponse((response) => response.url() === `${program.origin}/api/call`);
            await other.evaluate(
                ([origin, token]) =>
                    fetch(`${origin}/api/call`, {
                        method: "POST",
                        mode: "no-cors",
                        headers: { "Content-Type": "text/plain" },
                        body: JSON.stringify({ op: "Lock", args: [], token }),
                    }).catch(() => undefined),
                [program.origin, program.token],
            );
            assert.equal((await refused).status(), 403);
            const socket = await other.evaluate(
                ([host, token]) =>
                    new Promise((resolve) => {
                        const ws = new WebSocket(`ws://${host}/api/events?token=${token}`);
                        ws.onopen = () => resolve("open");
                        ws.onerror = () => resolve("refused");
                    }),
                [program.host, program.token],
            );
            assert.equal(socket, "refused");
            await other.close();
            assert.equal((await call(program, "State")).result.locked, false);
        } finally {
            foreign.close();
            assert.equal(await program.stop(), 0);
        }
    });
});

describe("the picker inside the page", () => {
    test("walks folders with the keyboard and answers the chosen folder or file", async () => {
        const home = scratchDir("home");
        fs.mkdirSync(path.join(home, "Documents", "keys"), { recursive: true });
        fs.mkdirSync(path.join(home, "Music"));
        fs.writeFileSync(path.join(home, "Documents", "keys", "server.pem"), "x");
        const program = await startProgram(dataFolder("picker"), { env: { HOME: home } });
        const scripted = await launchBrowser({ bypassCSP: true });
        try {
            const page = await openHarnessedPage(scripted, program);

            // The answer of the picker opened in the page; a failing test
            // reports its own assertion, not the page closing under this.
            const choose = (kind) => {
                const answer = page.evaluate((given) => window.choose(given), kind);
                answer.catch(() => undefined);
                return answer;
            };

            // A folder: Documents is reached with the arrow keys and Enter, then Up returns.
            const folder = choose("folder");
            const dialog = page.getByRole("dialog", { name: "Choose a folder" });
            await dialog.waitFor();
            await page.getByLabel("Folder", { exact: true }).waitFor();
            await dialog.getByRole("button", { name: "Documents" }).waitFor();
            const focusOn = (name) => page.waitForFunction((given) => document.activeElement?.textContent === given, name);
            // The first entry takes the focus once the listing is drawn.
            await focusOn("Documents");
            await page.keyboard.press("ArrowDown");
            await focusOn("Music");
            await page.keyboard.press("ArrowUp");
            await page.keyboard.press("Enter");
            await dialog.getByRole("button", { name: "keys" }).waitFor();
            assert.equal(await page.getByLabel("Folder", { exact: true }).inputValue(), path.join(home, "Documents"));
            if (screenshots) await page.screenshot({ path: path.join(screenshots, "picker.png") });
            await dialog.getByRole("button", { name: "Choose this folder" }).click();
            assert.equal(await folder, path.join(home, "Documents"));

            // A typed path that does not exist shows the translated message in place.
            const cancelled = choose("folder");
            await dialog.getByRole("button", { name: "Documents" }).waitFor();
            await page.getByLabel("Folder", { exact: true }).fill(path.join(home, "gone"));
            await page.keyboard.press("Enter");
            await page.getByRole("alert").filter({ hasText: `The folder ${path.join(home, "gone")} does not exist.` }).waitFor();
            await page.keyboard.press("Escape");
            assert.equal(await cancelled, "");

            // A file: picked inside a folder typed in.
            const file = choose("file");
            const fileDialog = page.getByRole("dialog", { name: "Choose a file" });
            await fileDialog.getByRole("button", { name: "Documents" }).waitFor();
            await page.getByLabel("Folder", { exact: true }).fill(path.join(home, "Documents", "keys"));
            await page.keyboard.press("Enter");
            const chooseFile = fileDialog.getByRole("button", { name: "Choose file" });
            assert.equal(await chooseFile.isDisabled(), true);
            await fileDialog.getByRole("button", { name: "server.pem" }).click();
            await chooseFile.click();
            assert.equal(await file, path.join(home, "Documents", "keys", "server.pem"));
            await page.close();
        } finally {
            await scripted.close();
            assert.equal(await program.stop(), 0);
        }
    });
});

describe("downloads", () => {
    test("the exported log arrives as a download of the browser", async () => {
        const program = await startProgram(dataFolder("download"));
        const scripted = await launchBrowser({ bypassCSP: true });
        try {
            const page = await openHarnessedPage(scripted, program);
            const [download, saved] = await Promise.all([
                page.waitForEvent("download"),
                page.evaluate(() => window.exportLogs()),
            ]);
            assert.match(saved, /\.csv$/);
            assert.equal(download.suggestedFilename(), path.basename(saved));
            const file = await download.path();
            assert.match(fs.readFileSync(file, "utf8"), /^time,level,message\r?\n/);
            // Fetched once: the file is gone from the program's download folder.
            assert.equal(fs.existsSync(saved), false);
            await page.close();
        } finally {
            await scripted.close();
            assert.equal(await program.stop(), 0);
        }
    });
});

describe("the ui command", () => {
    // A stand-in for xdg-open that notes its arguments and answers `status`.
    function fakeOpener(status) {
        const dir = scratchDir("opener");
        const note = path.join(dir, "opened");
        fs.writeFileSync(path.join(dir, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$@" > '${note}.tmp'\nmv '${note}.tmp' '${note}'\nexit ${status}\n`, {
            mode: 0o755,
        });
        return { env: { PATH: `${dir}:${process.env.PATH}` }, note };
    }

    async function waitForFile(file) {
        const dir = path.dirname(file);
        const watcher = fs.watch(dir);
        try {
            while (!fs.existsSync(file)) await once(watcher, "change");
        } finally {
            watcher.close();
        }
        return fs.readFileSync(file, "utf8");
    }

    for (const status of [0, 3]) {
        test(`opens the address with xdg-open as one argument (xdg-open exiting ${status})`, async () => {
            const opener = fakeOpener(status);
            const program = await startProgram(dataFolder("opener"), { args: [], env: opener.env });
            try {
                assert.equal(await waitForFile(opener.note), `${program.url}\n`);
                // A browser that cannot be opened changes nothing else.
                assert.equal((await call(program, "State")).result.locked, false);
            } finally {
                assert.equal(await program.stop(), 0);
            }
            assert.ok(!program.stderr().includes(program.token), "the token reached the log");
        });
    }

    test("one program per data folder, and only loopback addresses", async () => {
        const dir = dataFolder("single");
        const program = await startProgram(dir);
        try {
            const second = await runProgram(dir, ["ui", "--no-browser"]);
            assert.equal(second.code, 1);
            assert.match(second.stderr, /already running with the data folder/);
            assert.equal(second.stdout, "");
        } finally {
            assert.equal(await program.stop(), 0);
        }
        const open = await runProgram(dir, ["ui", "--no-browser", "--listen", "0.0.0.0:0"]);
        assert.equal(open.code, 2);
        assert.match(open.stderr, /--listen takes a loopback address and port/);
        assert.equal(open.stdout, "");
    });
});
