// The editable setup on the page: defaults for what the service leaves out,
// and the values the page makes up for new entries.
import type { Account, APISettings, Profile, Protocol, Webhook } from "../service/types.js";

// A setup as it may arrive: lists as null, sections missing.
export type LooseProfile = { [K in keyof Profile]?: Profile[K] | null };

function protocol(p: Protocol | null | undefined): Protocol {
    return { enabled: p?.enabled ?? false, port: p?.port ?? 0 };
}

function apiSettings(a: APISettings | null | undefined): APISettings {
    return a ? { enabled: a.enabled, port: a.port, lan: a.lan } : { enabled: false, port: 8080, lan: false };
}

function account(a: Account): Account {
    return { ...a, access: a.access ?? [], protocols: a.protocols ?? [] };
}

function webhook(w: Webhook): Webhook {
    return { ...w, events: w.events ?? [] };
}

// Every field present: strings empty, numbers zero, switches off, lists
// empty, and the admin API off on port 8080.
export function withDefaults(p: LooseProfile | null | undefined): Profile {
    return {
        ip: p?.ip ?? "",
        root: p?.root ?? "",
        ftp: protocol(p?.ftp),
        ftps: protocol(p?.ftps),
        sftp: protocol(p?.sftp),
        ftpsCert: p?.ftpsCert ?? "",
        ftpsKey: p?.ftpsKey ?? "",
        sshHostKey: p?.sshHostKey ?? "",
        accounts: (p?.accounts ?? []).map(account),
        maxUploadMB: p?.maxUploadMB ?? 0,
        bfMaxTries: p?.bfMaxTries ?? 0,
        bfBlockMin: p?.bfBlockMin ?? 0,
        ipWhitelist: p?.ipWhitelist ?? [],
        ipBlacklist: p?.ipBlacklist ?? [],
        passivePorts: p?.passivePorts ?? "",
        maxConns: p?.maxConns ?? 0,
        maxConnsPerIP: p?.maxConnsPerIP ?? 0,
        api: apiSettings(p?.api),
        webhooks: (p?.webhooks ?? []).map(webhook),
    };
}

// Letters and digits that are hard to mistake for one another.
const passwordAlphabet = "abcdefghjkmnpqrstuvwxyzACDEFGHJKLMNPQRTUVWXY34679";
const passwordLength = 14;

export function generatePassword(): string {
    const numbers = crypto.getRandomValues(new Uint32Array(passwordLength));
    return Array.from(numbers, (n) => passwordAlphabet[n % passwordAlphabet.length]).join("");
}

// The account made when sharing starts without any: it may read, list and
// upload in the whole shared folder, but not delete.
export function sharingAccount(password: string): Account {
    return {
        user: "share",
        password,
        hasPassword: false,
        read: true,
        write: true,
        delete: false,
        list: true,
        home: ".",
        admin: false,
        access: [],
        protocols: [],
    };
}
