// Turns the service's error messages into friendly texts in the page's
// language. The rows are tried in order and the first match wins, so the
// specific wordings stand before the general ones.
import type { Locale, Params, TextKey } from "./locale.js";

type Captures = readonly (string | undefined)[];

interface Row {
    readonly pattern: RegExp;
    readonly key: TextKey;
    readonly params?: (captures: Captures, locale: Locale) => Params;
}

// A Go-style quoted text (%q) and an integer.
const Q = String.raw`"((?:[^"\\]|\\.)*)"`;
const N = String.raw`(\d+)`;

function row(pattern: string, key: TextKey, params?: Row["params"]): Row {
    return params ? { pattern: new RegExp(pattern, "i"), key, params } : { pattern: new RegExp(pattern, "i"), key };
}

// Undoes the escapes of a quoted name that matter for reading it.
function unquote(text: string | undefined): string {
    return (text ?? "").replace(/\\(["\\])/g, "$1");
}

// The setting names the service reports, and the Advanced labels people see.
const settingLabels: Readonly<Record<string, TextKey>> = {
    maxUploadMB: "adv.maxUpload",
    bfMaxTries: "adv.bfTries",
    bfBlockMin: "adv.bfMinutes",
    maxConns: "adv.maxConns",
    maxConnsPerIP: "adv.maxPerIp",
};

function serverName(name: string | undefined): string {
    return (name ?? "").replace(/^admin\s+/i, "");
}

const rows: readonly Row[] = [
    row(`API port ${N} is already used by a file server`, "err.apiClash", (c) => ({ port: c[1] ?? "" })),
    row("only HTTPS URLs are allowed", "err.hookHttps"),
    row(`webhook ${Q} points to Tessaline's own (\\S+) port ${N} on this computer`, "err.hookSelf", (c) => ({
        name: unquote(c[1]),
        what: c[2] ?? "",
        port: c[3] ?? "",
    })),
    row("webhook URL points to non-public|resolves to non-public IP", "err.hookPrivate"),
    row("invalid webhook URL|webhook URL has no host|credentials in webhook URL", "err.hookUrl"),
    row("invalid trigger name", "err.hookName"),
    row("must list at least one event", "err.hookEvents"),
    row(`webhook ${Q} is listed twice`, "err.hookTwice", (c) => ({ name: unquote(c[1]) })),
    row("invalid path-glob", "err.hookGlob"),
    row(String.raw`session \S+ not found`, "err.sessionGone"),
    row("start sharing to try the API", "err.startToTry"),
    row("only these requests can be tried", "err.tryOnly"),
    row(`invalid IP (whitelist|blacklist): invalid IP/CIDR ${Q}`, "err.badIPEntry", (c, locale) => ({
        list: locale.t(c[1]?.toLowerCase() === "whitelist" ? "err.listAllow" : "err.listBlock"),
        entry: unquote(c[2]),
    })),
    row("FTPS certificate: |TLS certificate: ", "err.certProblem"),
    row(`^account ${Q}:? (?:is )?(?:account )?locked`, "err.accountLocked", (c) => ({ user: unquote(c[1]) })),
    row("account locked", "err.accountLockedNoName"),
    row("^Tessaline is locked|the app was locked again", "err.locked"),
    row("^that password is not correct", "err.wrongPw"),
    row(String.raw`try again in ((?:\d+(?:\.\d*)?(?:h|ms|m|s|us|µs|μs|ns))+)`, "err.wait", (c, locale) => ({
        time: locale.duration(c[1] ?? ""),
    })),
    row("current password is not correct", "err.currentWrong"),
    row(`use at least ${N} characters`, "err.minLength", (c) => ({ n: c[1] ?? "" })),
    row(`at most ${N} bytes`, "err.pwTooLong", (c) => ({ n: c[1] ?? "" })),
    row("invalid passive port", "err.passivePorts"),
    row("managed by Windows for this version", "err.autostartManaged"),
    row(`(FTPS|SFTP|FTP|admin API) and (FTPS|SFTP|FTP|admin API) are both set to port ${N}`, "err.portClash", (c) => ({
        a: serverName(c[1]),
        b: serverName(c[2]),
        port: c[3] ?? "",
    })),
    row("another program already uses the API this port", "err.apiPortInUseAny"),
    row("the API this port is blocked or needs administrator rights", "err.apiPortBlockedAny"),
    row(`another program already uses the API port ${N}`, "err.apiPortInUse", (c) => ({ port: c[1] ?? "" })),
    row(`the API port ${N} is blocked or needs administrator rights`, "err.apiPortBlocked", (c) => ({ port: c[1] ?? "" })),
    row("another program already uses this port", "err.portInUseAny"),
    row("this port is blocked or needs administrator rights", "err.portBlockedAny"),
    row(`another program already uses port ${N}`, "err.portInUse", (c) => ({ port: c[1] ?? "" })),
    row(`port ${N} is blocked or needs administrator rights`, "err.portBlocked", (c) => ({ port: c[1] ?? "" })),
    row("choose a root folder", "err.chooseRoot"),
    row("enable at least one of", "err.enableProto"),
    row("add at least one account", "err.addAccount"),
    row(`account ${Q} is listed twice`, "err.twice", (c) => ({ user: unquote(c[1]) })),
    row(`account ${Q} needs a password`, "err.needsPw", (c) => ({ user: unquote(c[1]) })),
    row(`invalid username ${Q}`, "err.badUser", (c) => ({ user: unquote(c[1]) })),
    row(String.raw`\b(SFTP|FTPS|FTP|API) port must be between`, "err.portRange", (c) => ({
        name: (c[1] ?? "").toUpperCase(),
    })),
    row(`setting (\\S+) must be between (-?\\d+) and (-?\\d+)`, "err.numberRange", (c, locale) => ({
        what: locale.t(settingLabels[c[1] ?? ""] ?? "adv.title"),
        min: locale.number(Number(c[2])),
        max: locale.number(Number(c[3])),
    })),
    row("already running", "err.running"),
    row("setup was changed elsewhere", "err.setupChanged"),
    row("log folder cannot be inside a shared folder", "err.logDirShared"),
    row("log folder must be a full path", "err.logDirRelative"),
    row("cannot use the log folder: ([^]*)$", "err.logDirUnusable", (c) => ({ reason: c[1] ?? "" })),
    // The picker inside the page (ListFolder).
    row(`^folder ${Q} does not exist`, "err.folderMissing", (c) => ({ path: unquote(c[1]) })),
    row(`^${Q} is not a folder`, "err.notFolder", (c) => ({ path: unquote(c[1]) })),
    row(`^cannot read folder ${Q}: ([^]*)$`, "err.folderUnreadable", (c) => ({ path: unquote(c[1]), reason: c[2] ?? "" })),
    row("^a folder must be given as a full path", "err.folderRelative"),
];

// The port a message names, as in "listen tcp 127.0.0.1:2121: bind: ...".
const portInMessage = /:(\d{1,5})(?=[: )]|$)/;

export interface MessageMatch {
    readonly key: TextKey;
    readonly params: Params;
}

// The text key and values for a service message; nothing when no row knows it.
export function matchMessage(message: string, locale: Locale): MessageMatch | undefined {
    for (const r of rows) {
        const m = r.pattern.exec(message);
        if (!m) continue;
        const port = portInMessage.exec(message)?.[1];
        const general: Params = port === undefined ? {} : { port };
        return { key: r.key, params: { ...general, ...r.params?.(m, locale) } };
    }
    return undefined;
}

// A message no row knows is shown as it is, starting with a capital letter
// and ending as a sentence.
function asSentence(message: string): string {
    const text = message.trim();
    if (text === "") return text;
    const first = text.codePointAt(0) ?? 0;
    const firstLength = first > 0xffff ? 2 : 1;
    const capitalised = String.fromCodePoint(first).toUpperCase() + text.slice(firstLength);
    return /[.!?)]$/.test(capitalised) ? capitalised : `${capitalised}.`;
}

export function translateMessage(message: string, locale: Locale): string {
    const match = matchMessage(message, locale);
    return match ? locale.t(match.key, match.params) : asSentence(message);
}
