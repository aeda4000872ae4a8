// The page following a scripted desktop service: start-up and loading, the
// state event, the lock, errors and the restart notice.
import assert from "node:assert/strict";
import { webcrypto } from "node:crypto";
import { beforeEach, describe, test } from "node:test";
import { mergeHeldLines } from "../../src/frontend/web/app/activitylog.js";
import { AppModel } from "../../src/frontend/web/app/model.js";
import { PasswordMemory } from "../../src/frontend/web/app/passwords.js";
import { generatePassword, withDefaults } from "../../src/frontend/web/app/setup.js";
import { type Bridge, type EventName, EventListeners, ServiceError } from "../../src/frontend/web/bridge/bridge.js";
import { ServiceClient } from "../../src/frontend/web/service/client.js";
import type { Account, State } from "../../src/frontend/web/service/types.js";

// Node 18 has Web Crypto only as a module.
if (!("crypto" in globalThis)) Object.defineProperty(globalThis, "crypto", { value: webcrypto });

type Handler = (args: unknown[]) => unknown;

// A desktop service whose operations answer from a table; a handler that
// throws fails the operation with its message.
class FakeService implements Bridge {
    readonly calls: string[] = [];
    readonly events = new EventListeners();
    handlers = new Map<string, Handler>();
    // Operations held back until released, to see what happens meanwhile.
    readonly pending = new Map<string, () => void>();
    hold = new Set<string>();

    async call(op: string, args: unknown[]): Promise<unknown> {
        this.calls.push(op);
        if (this.hold.has(op)) await new Promise<void>((resolve) => this.pending.set(op, resolve));
        const handler = this.handlers.get(op);
        if (!handler) throw new ServiceError(`no operation ${op}`);
        try {
            return handler(args);
        } catch (reason) {
            throw new ServiceError((reason as Error).message);
        }
    }

    on(event: EventName, fn: (value: unknown) => void): void {
        this.events.add(event, fn);
    }

    release(op: string): void {
        this.hold.delete(op);
        this.pending.get(op)?.();
        this.pending.delete(op);
    }
}

function state(change: Partial<State> = {}): State {
    return {
        running: false,
        listening: [],
        error: "",
        lockEnabled: false,
        locked: false,
        language: "en",
        detectedLanguage: "en",
        version: "27.1.1",
        channel: "",
        profileVersion: 1,
        ...change,
    };
}

function account(user: string): Account {
    return withDefaults({ accounts: [{ user } as Account] }).accounts[0] as Account;
}

// Lets every answer that is ready reach the model.
async function settle(): Promise<void> {
    for (let i = 0; i < 10; i++) await new Promise((resolve) => setImmediate(resolve));
}

let service: FakeService;
let model: AppModel;
let current: State;

function emitState(change: Partial<State>): void {
    current = { ...current, ...change };
    service.events.emit("state", current);
}

beforeEach(() => {
    service = new FakeService();
    current = state();
    service.handlers = new Map<string, Handler>([
        ["State", () => current],
        ["Settings", () => ({ closeToTray: true, language: "" })],
        ["Addresses", () => ["192.168.1.20"]],
        ["Logs", () => ["2024/01/02 10:00:00 [INFO] one", "2024/01/02 10:00:01 [INFO] two"]],
        ["Profile", () => ({ root: "/srv/share", accounts: [{ user: "ann", hasPassword: true, access: null }], webhooks: null })],
        ["LiveProfile", () => ({ root: "/srv/share" })],
        ["Lock", () => null],
        ["Stop", () => null],
        ["Start", () => null],
    ]);
    model = new AppModel(new ServiceClient(service));
});

describe("start-up", () => {
    test("loads everything and fills in what the setup leaves out", async () => {
        current = state({ profileVersion: 4 });
        await model.startUp();
        await settle();
        assert.deepEqual(service.calls, ["State", "Settings", "Addresses", "Logs", "State", "Profile"]);
        assert.equal(model.loadedVersion, 4);
        assert.equal(model.seenVersion, 4);
        assert.equal(model.setup?.root, "/srv/share");
        assert.deepEqual(model.setup?.accounts[0]?.access, []);
        assert.deepEqual(model.setup?.webhooks, []);
        assert.deepEqual(model.setup?.api, { enabled: false, port: 8080, lan: false });
        assert.deepEqual(model.addresses, ["192.168.1.20"]);
        assert.equal(model.logLines.length, 2);
    });

    test("a locked app loads nothing", async () => {
        current = state({ locked: true, lockEnabled: true });
        await model.startUp();
        await settle();
        assert.deepEqual(service.calls, ["State"]);
        assert.equal(model.setup, null);
    });

    test("log lines that arrive while the log is fetched are merged once", async () => {
        service.hold.add("Logs");
        await model.startUp();
        await settle();
        service.events.emit("log", "2024/01/02 10:00:01 [INFO] two");
        service.events.emit("log", "2024/01/02 10:00:02 [INFO] three");
        assert.deepEqual(model.logLines, []);
        service.release("Logs");
        await settle();
        assert.deepEqual(model.logLines, [
            "2024/01/02 10:00:00 [INFO] one",
            "2024/01/02 10:00:01 [INFO] two",
            "2024/01/02 10:00:02 [INFO] three",
        ]);
        service.events.emit("log", "four");
        assert.equal(model.logLines.at(-1), "four");
    });

    test("a failing start-up call shows its message", async () => {
        service.handlers.set("Settings", () => {
            throw new Error("file does not exist");
        });
        await model.startUp();
        await settle();
        assert.equal(model.banner, "File does not exist.");
    });
});

describe("held-back log lines", () => {
    const cases: [fetched: string[], held: string[], merged: string[]][] = [
        [["a", "b"], [], ["a", "b"]],
        [[], ["a"], ["a"]],
        [["a", "b"], ["b", "c"], ["a", "b", "c"]],
        [["x", "x"], ["x", "x", "x"], ["x", "x", "x"]],
        [["b", "a"], ["b"], ["b", "a", "b"]],
        [["a", "b", "c"], ["c", "b"], ["a", "b", "c"]],
    ];
    for (const [fetched, held, merged] of cases) {
        test(`${JSON.stringify(fetched)} + ${JSON.stringify(held)}`, () => {
            assert.deepEqual(mergeHeldLines(fetched, held), merged);
        });
    }
});

describe("state events", () => {
    beforeEach(async () => {
        await model.startUp();
        await settle();
        service.calls.length = 0;
    });

    test("locking cancels open questions and forgets everything held", async () => {
        const answer = model.confirm({ text: "Remove ann?", confirmLabel: "Remove", danger: true });
        model.passwords.rememberSaved([{ ...account("ann"), password: "secret-one" }]);
        model.dirty = true;
        model.select("people");
        emitState({ locked: true, lockEnabled: true });
        assert.equal(await answer, false);
        assert.deepEqual(model.confirmations, []);
        assert.equal(model.setup, null);
        assert.equal(model.dirty, false);
        assert.deepEqual(model.logLines, []);
        assert.deepEqual(model.addresses, []);
        assert.equal(model.view, "share");
        const reloaded = account("ann");
        model.passwords.noteLoaded([reloaded]);
        assert.equal(model.passwords.known(reloaded), undefined);
    });

    test("log lines that arrive while locked are not kept", async () => {
        emitState({ locked: true, lockEnabled: true });
        service.events.emit("log", "secret line");
        assert.deepEqual(model.logLines, []);
    });

    test("unlocking loads everything again", async () => {
        emitState({ locked: true, lockEnabled: true });
        emitState({ locked: false });
        await settle();
        assert.deepEqual(service.calls, ["Settings", "Addresses", "Logs", "State", "Profile"]);
        assert.equal(model.setup?.root, "/srv/share");
    });

    test("a new setup version reloads a clean setup", async () => {
        service.handlers.set("Profile", () => ({ root: "/srv/other" }));
        emitState({ profileVersion: 2 });
        await settle();
        assert.deepEqual(service.calls, ["State", "Profile"]);
        assert.equal(model.setup?.root, "/srv/other");
        assert.equal(model.loadedVersion, 2);
        assert.equal(model.seenVersion, 2);
    });

    test("a new setup version keeps edits, refreshing only the live setup", async () => {
        emitState({ running: true });
        await settle();
        model.dirty = true;
        service.calls.length = 0;
        emitState({ profileVersion: 2 });
        await settle();
        assert.deepEqual(service.calls, ["LiveProfile"]);
        assert.equal(model.loadedVersion, 1);
        assert.equal(model.seenVersion, 2);
    });

    test("sharing that starts fetches the live setup once; sharing that stops drops it", async () => {
        emitState({ running: true });
        emitState({ listening: ["SFTP 192.168.1.20:2222"] });
        await settle();
        assert.deepEqual(service.calls, ["Addresses", "LiveProfile"]);
        assert.equal(model.live?.root, "/srv/share");
        emitState({ running: false });
        assert.equal(model.live, null);
    });

    test("a new error of stopped servers shows in the banner once", () => {
        emitState({ error: "listen tcp 0.0.0.0:2121: bind: address already in use" });
        assert.equal(model.banner, "Listen tcp 0.0.0.0:2121: bind: address already in use.");
        model.dismissBanner();
        emitState({ profileVersion: 1 });
        assert.equal(model.banner, "");
    });

    test("a language change switches the texts and redraws the view", () => {
        const redraws = model.redraws;
        emitState({ language: "ja" });
        assert.equal(model.t("nav.share"), "共有");
        assert.equal(model.redraws, redraws + 1);
    });
});

describe("chrome", () => {
    beforeEach(async () => {
        await model.startUp();
        await settle();
    });

    test("status line and version label", () => {
        assert.deepEqual(model.statusLine(), { key: "status.notSharing", style: "idle", tooltip: "" });
        emitState({ running: true, listening: ["SFTP 192.168.1.20:2222", "FTP 192.168.1.20:2121"] });
        assert.deepEqual(model.statusLine(), {
            key: "status.sharing",
            style: "live",
            tooltip: "SFTP 192.168.1.20:2222, FTP 192.168.1.20:2121",
        });
        emitState({ running: false, listening: [], error: "choose a root folder" });
        assert.deepEqual(model.statusLine(), {
            key: "status.error",
            style: "failed",
            tooltip: "Choose a folder to share first.",
        });
        assert.equal(model.versionLabel(), "27.1.1");
        emitState({ channel: "beta" });
        assert.equal(model.versionLabel(), "Beta 27.1.1");
    });

    test("the restart notice shows for edits while sharing, away from Share", () => {
        emitState({ running: true });
        model.dirty = true;
        assert.equal(model.restartNotice(), undefined);
        model.select("people");
        assert.equal(model.restartNotice(), "restart.text");
        model.select("integrations");
        assert.equal(model.restartNotice(), "restart.textApi");
        model.dirty = false;
        assert.equal(model.restartNotice(), undefined);
    });

    test("restarting stops, then starts the edited setup at its loaded version", async () => {
        emitState({ running: true });
        await settle();
        model.dirty = true;
        let started: unknown[] = [];
        service.handlers.set("Start", (args) => {
            started = args;
            return null;
        });
        service.calls.length = 0;
        await model.restartSharing();
        assert.deepEqual(service.calls.slice(0, 2), ["Stop", "Start"]);
        assert.equal((started[0] as { root: string }).root, "/srv/share");
        assert.equal(started[1], 1);
        assert.equal(model.dirty, false);
    });

    test("starting without accounts adds one with a generated password it can show", async () => {
        service.handlers.set("Profile", () => ({ root: "/srv/share" }));
        await model.loadSetup();
        let sent: Account[] = [];
        service.handlers.set("Start", (args) => {
            sent = (args[0] as { accounts: Account[] }).accounts;
            return null;
        });
        service.handlers.set("Profile", () => ({ root: "/srv/share", accounts: [{ user: "share", hasPassword: true }] }));
        await model.startSharing();
        const created = sent[0];
        assert.equal(created?.user, "share");
        assert.deepEqual([created?.read, created?.list, created?.write, created?.delete, created?.home], [true, true, true, false, "."]);
        const shown = model.setup?.accounts[0];
        assert.ok(shown);
        assert.equal(model.passwords.known(shown), created?.password);
    });
});

describe("errors and questions", () => {
    beforeEach(async () => {
        await model.startUp();
        await settle();
    });

    test("a changed-elsewhere failure offers to load the current setup", async () => {
        model.dirty = true;
        model.webhooksDirty = true;
        model.showError(
            new ServiceError(
                "the setup was changed elsewhere since it was loaded, for example through the admin API; reload it before saving",
            ),
        );
        model.showError(new ServiceError("the setup was changed elsewhere since it was loaded"));
        assert.equal(model.confirmations.length, 1);
        const question = model.confirmations[0];
        assert.ok(question);
        assert.match(question.text, /^The setup was changed elsewhere after this window loaded it/);
        assert.equal(question.confirmLabel, "Load current setup");
        assert.equal(model.banner, "");
        service.handlers.set("Profile", () => ({ root: "/srv/changed" }));
        model.answer(question.id, true);
        await settle();
        assert.equal(model.dirty, false);
        assert.equal(model.webhooksDirty, false);
        assert.equal(model.setup?.root, "/srv/changed");
    });

    test("a wrong app password shows on the lock screen, translated", async () => {
        emitState({ locked: true, lockEnabled: true });
        service.handlers.set("Unlock", () => {
            throw new Error("too many wrong passwords: try again in 30s");
        });
        assert.equal(await model.unlock("guess"), false);
        assert.equal(model.lockError, "Too many wrong passwords. Try again in 30 seconds.");
        service.handlers.set("Unlock", () => null);
        assert.equal(await model.unlock("right"), true);
        assert.equal(model.lockError, "");
    });
});

describe("password memory", () => {
    test("shows passwords typed for an entry, or saved under the name it was loaded with", () => {
        const memory = new PasswordMemory();
        const typed = account("new");
        memory.rememberTyped(typed, "typed-pw");
        assert.equal(memory.known(typed), "typed-pw");
        memory.rememberSaved([typed, { ...account("bob"), password: "bob-pw" }]);

        const [bob, renamed, newcomer] = [account("bob"), account("new"), account("carl")];
        memory.noteLoaded([bob, renamed, newcomer]);
        assert.equal(memory.known(bob), "bob-pw");
        assert.equal(memory.known(renamed), "typed-pw");
        assert.equal(memory.known(newcomer), undefined);
        renamed.user = "newer";
        assert.equal(memory.known(renamed), undefined);
    });

    test("generated passwords are 14 characters from the easy-to-read alphabet", () => {
        const seen = new Set<string>();
        for (let i = 0; i < 200; i++) {
            const password = generatePassword();
            assert.match(password, /^[abcdefghjkmnpqrstuvwxyzACDEFGHJKLMNPQRTUVWXY34679]{14}$/);
            seen.add(password);
        }
        assert.equal(seen.size, 200);
    });
});

describe("choosing a folder or a file", () => {
    const listing = { path: "/home/ann", parent: "/home", entries: [{ name: "share", folder: true }], truncated: false };

    test("a host with dialogs is asked directly", async () => {
        service.handlers.set("PickFolder", () => "/srv/chosen");
        assert.equal(await model.choosePath("folder"), "/srv/chosen");
        assert.equal(model.picker, null);
        assert.deepEqual(service.calls, ["PickFolder"]);
    });

    test("without dialogs the page's picker answers, and lists through the service", async () => {
        const browser = Object.assign(new FakeService(), { nativeDialogs: false });
        browser.handlers = new Map<string, Handler>([["ListFolder", (args) => ({ ...listing, asked: args })]]);
        const page = new AppModel(new ServiceClient(browser));
        const chosen = page.choosePath("file");
        assert.equal(page.picker?.kind, "file");
        assert.deepEqual(await page.listFolder("", true), { ...listing, asked: ["", true] });
        page.closePicker("/home/ann/key.pem");
        assert.equal(await chosen, "/home/ann/key.pem");
        assert.equal(page.picker, null);
        assert.deepEqual(browser.calls, ["ListFolder"]);
    });

    test("a listing that fails rejects with the translated message", async () => {
        const browser = Object.assign(new FakeService(), { nativeDialogs: false });
        browser.handlers.set("ListFolder", () => {
            throw new Error('folder "/gone" does not exist');
        });
        const page = new AppModel(new ServiceClient(browser));
        await assert.rejects(page.listFolder("/gone", false), { message: "The folder /gone does not exist." });
    });

    test("locking closes the picker with nothing chosen", async () => {
        const browser = Object.assign(new FakeService(), { nativeDialogs: false });
        const page = new AppModel(new ServiceClient(browser));
        page.handleState(state());
        const chosen = page.choosePath("folder");
        assert.notEqual(page.picker, null);
        page.handleState(state({ locked: true, lockEnabled: true }));
        assert.equal(await chosen, "");
        assert.equal(page.picker, null);
    });
});

describe("web addresses", () => {
    test("open through the bridge, and only http and https ones", () => {
        const opened: string[] = [];
        const browser = Object.assign(new FakeService(), { openURL: (url: string) => void opened.push(url) });
        const page = new AppModel(new ServiceClient(browser));
        const cases: [string, boolean][] = [
            ["https://example.org/help", true],
            ["http://127.0.0.1:8080/api/stats", true],
            ["javascript:alert(1)", false],
            ["file:///etc/passwd", false],
            ["not a url", false],
        ];
        for (const [url, opens] of cases) assert.equal(page.openExternal(url), opens, url);
        assert.deepEqual(opened, ["https://example.org/help", "http://127.0.0.1:8080/api/stats"]);
    });
});
