// Service messages as the desktop service words them, and what the page
// shows for each in English.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { Locale } from "../../src/frontend/web/i18n/locale.js";
import { matchMessage, translateMessage } from "../../src/frontend/web/i18n/translate.js";

const english = new Locale("en");

const cases: [message: string, shown: string][] = [
    [
        "API port 2121 is already used by a file server",
        "A file server also uses port 2121. Choose a different API port in API & webhooks.",
    ],
    [
        'webhook "notify": only HTTPS URLs are allowed for webhooks',
        "Webhook addresses must start with https://. For an http:// address on your own network, turn on Allow the local network for that webhook.",
    ],
    [
        "webhook \"notify\" points to Tessaline's own FTP port 2121 on this computer; send it to another program, on another port",
        "Webhook notify points to port 2121 on this computer, which Tessaline itself uses for FTP. A webhook must go to another program: run your receiver on a different port, or change the FTP port.",
    ],
    [
        'webhook "say \\"hi\\"" points to Tessaline\'s own API port 8080 on this computer; send it to another program, on another port',
        'Webhook say "hi" points to port 8080 on this computer, which Tessaline itself uses for API. A webhook must go to another program: run your receiver on a different port, or change the API port.',
    ],
    [
        'webhook "notify": webhook URL points to non-public IP 10.0.0.5',
        "A webhook address leads to this computer or your local network. Turn on Allow the local network for that webhook if this is intended.",
    ],
    [
        "SSRF blocked: hooks.example.com resolves to non-public IP 127.0.0.1",
        "A webhook address leads to this computer or your local network. Turn on Allow the local network for that webhook if this is intended.",
    ],
    [
        'webhook "notify": invalid webhook URL: missing scheme',
        "A webhook address is not valid. Enter a full address such as https://example.com/hook, without a user name or password in it.",
    ],
    [
        'webhook "notify": webhook URL has no host',
        "A webhook address is not valid. Enter a full address such as https://example.com/hook, without a user name or password in it.",
    ],
    [
        'webhook "notify": credentials in webhook URL are not allowed; use headers',
        "A webhook address is not valid. Enter a full address such as https://example.com/hook, without a user name or password in it.",
    ],
    [
        `webhook "a!": invalid trigger name "a!": use 1-64 chars of letters, digits, '.', '_', '-'`,
        "Webhook names may only use letters, digits, dots, dashes and underscores, up to 64 characters.",
    ],
    ['webhook "notify": trigger must list at least one event', "Every webhook needs at least one event under Send when."],
    ['webhook "New-Hook" is listed twice', "There are two webhooks named New-Hook. Give each webhook its own name."],
    [
        'webhook "notify": invalid path-glob: syntax error in pattern',
        "A webhook's file name pattern is not valid. Use a pattern such as *.pdf.",
    ],
    ["session 7f3a9c not found or not closable", "That connection has already ended."],
    ["start sharing to try the API", "Start sharing to try the API."],
    [
        "only these requests can be tried here: /api/stats, /api/sessions, /api/accounts, /api/config, /api/activity, /api/triggers",
        "Only the requests in the list can be tried here.",
    ],
    [
        'invalid IP whitelist: invalid IP/CIDR "10.0.0.0/33": invalid CIDR address: 10.0.0.0/33',
        "The allow list has an entry that is not an address or range: 10.0.0.0/33. Use addresses like 192.168.1.10 or ranges like 192.168.1.0/24.",
    ],
    [
        'invalid IP blacklist: invalid IP/CIDR "fe80::zz": invalid CIDR address: fe80::zz',
        "The block list has an entry that is not an address or range: fe80::zz. Use addresses like 192.168.1.10 or ranges like 192.168.1.0/24.",
    ],
    [
        "FTPS certificate: /home/ann/cert.pem: No such file or directory",
        "The certificate or key files cannot be used. Check the files under Keys and certificates in Advanced, or leave them empty so that Tessaline creates its own.",
    ],
    [
        "admin API TLS certificate: no certificate found",
        "The certificate or key files cannot be used. Check the files under Keys and certificates in Advanced, or leave them empty so that Tessaline creates its own.",
    ],
    ['account "bob": account locked', "bob is locked and cannot sign in. Unlock them in People."],
    ["account locked", "This account is locked and cannot sign in."],
    ["Tessaline is locked: enter the app password to continue", "Tessaline is locked. Enter the app password to continue."],
    ["the app was locked again; enter the password once more", "Tessaline is locked. Enter the app password to continue."],
    ["that password is not correct", "That password is not correct."],
    ["too many wrong passwords: try again in 30s", "Too many wrong passwords. Try again in 30 seconds."],
    ["too many wrong passwords: try again in 2m0s", "Too many wrong passwords. Try again in 2 minutes."],
    ["too many wrong passwords: try again in 1h2m3.6s", "Too many wrong passwords. Try again in 1 hour, 2 minutes, 4 seconds."],
    ["the current password is not correct", "The current password is not correct."],
    ["use at least 6 characters", "Use at least 6 characters."],
    [
        "use at most 72 bytes (fewer characters if some are not plain letters)",
        "The password is too long: use at most 72 bytes (fewer characters if some are not plain letters).",
    ],
    [
        "password is too long: at most 72 bytes",
        "The password is too long: use at most 72 bytes (fewer characters if some are not plain letters).",
    ],
    [
        'invalid passive port range "60000-50000": use A-B with 1024 <= A <= B <= 65535',
        "The FTP passive ports are not valid. Enter a range such as 50000-50100 with ports from 1024 to 65535, or leave it empty.",
    ],
    [
        "starting with the computer is managed by Windows for this version: use Settings > Apps > Startup",
        "Windows controls this for the Store version. Change it under Settings > Apps > Startup.",
    ],
    [
        "FTP and admin API are both set to port 2121; each server needs its own port",
        "FTP and API are both set to port 2121. Each server needs its own port: change one of them.",
    ],
    [
        "FTPS and SFTP are both set to port 2222; each server needs its own port",
        "FTPS and SFTP are both set to port 2222. Each server needs its own port: change one of them.",
    ],
    [
        "another program already uses the API port 8080; choose a different API port in API & webhooks (admin API: listen tcp 127.0.0.1:8080: bind: address already in use)",
        "Port 8080 is already used by another program. Choose a different API port in API & webhooks.",
    ],
    [
        "another program already uses the API this port; choose a different API port in API & webhooks (admin API: address already in use)",
        "Another program already uses the API port. Choose a different API port in API & webhooks.",
    ],
    [
        "the API port 80 is blocked or needs administrator rights; choose a port above 1024 in API & webhooks (admin API: listen tcp 0.0.0.0:80: bind: permission denied)",
        "Port 80 is blocked or needs administrator rights. Choose an API port above 1024 in API & webhooks.",
    ],
    [
        "the API this port is blocked or needs administrator rights; choose a port above 1024 in API & webhooks (admin API: permission denied)",
        "The API port is blocked or needs administrator rights. Choose a port above 1024 in API & webhooks.",
    ],
    [
        "another program already uses port 2121; choose a different port under Advanced (listen tcp 0.0.0.0:2121: bind: address already in use)",
        "Port 2121 is already used by another program. Choose a different port in Advanced.",
    ],
    [
        "another program already uses this port; choose a different port under Advanced (address already in use)",
        "A port is already used by another program. Choose a different port in Advanced.",
    ],
    [
        "port 21 is blocked or needs administrator rights; choose a port above 1024 under Advanced (listen tcp 0.0.0.0:21: bind: permission denied)",
        "Port 21 is blocked or needs administrator rights. Choose a port above 1024 in Advanced.",
    ],
    [
        "this port is blocked or needs administrator rights; choose a port above 1024 under Advanced (permission denied)",
        "A port is blocked or needs administrator rights. Choose a port above 1024 in Advanced.",
    ],
    ["choose a root folder", "Choose a folder to share first."],
    ["enable at least one of FTP, FTPS or SFTP", "Choose at least one way to connect."],
    ["add at least one account", "Add at least one person who can sign in."],
    ['account "bob." is listed twice', "bob. is listed twice. Each person needs a user name of their own."],
    ['account "share" needs a password', "share needs a password. Type one or click Generate in People."],
    [
        'invalid username "a b"',
        "a b cannot be used as a user name. Use up to 64 letters, digits, dots, dashes, underscores or @, ending in a letter or digit.",
    ],
    [
        `invalid username "x!": use 1-64 chars of letters, digits, '.', '_', '@', '-' (ending in a letter or digit)`,
        "x! cannot be used as a user name. Use up to 64 letters, digits, dots, dashes, underscores or @, ending in a letter or digit.",
    ],
    ["SFTP port must be between 1 and 65535", "The SFTP port must be between 1 and 65535."],
    ["FTP port must be between 1 and 65535", "The FTP port must be between 1 and 65535."],
    ["API port must be between 1 and 65535", "The API port must be between 1 and 65535."],
    [
        "setting maxUploadMB must be between 0 and 16777216",
        "Largest file people can upload (MB): enter a number from 0 to 16,777,216.",
    ],
    ["setting bfMaxTries must be between 1 and 1000000", "Wrong passwords before blocking: enter a number from 1 to 1,000,000."],
    ["setting maxConnsPerIP must be between 0 and 1000000", "Most connections per address: enter a number from 0 to 1,000,000."],
    ["setting logKeepDays must be between 0 and 36500", "Advanced: enter a number from 0 to 36,500."],
    ["the servers are already running", "Sharing is already running."],
    [
        "the setup was changed elsewhere since it was loaded, for example through the admin API; reload it before saving",
        "The setup was changed elsewhere after this window loaded it, for example an account was locked or an address blocked through the admin API. Your edits here were not saved, so that change is not undone. Load the current setup to continue; edits made here since then are dropped.",
    ],
    [
        "the log folder cannot be inside a shared folder: people who sign in could read or delete the logs",
        "The log folder cannot be inside a shared folder: people who sign in could read or delete the logs. Choose another folder.",
    ],
    ["the log folder must be a full path", "Enter the log folder as a full path, such as /home/you/logs."],
    [
        "cannot use the log folder: mkdir /root/logs: permission denied",
        "Tessaline cannot write to that log folder (mkdir /root/logs: permission denied). Choose another folder.",
    ],
    ['folder "/home/ann/gone" does not exist', "The folder /home/ann/gone does not exist."],
    ['"/etc/passwd" is not a folder', "/etc/passwd is not a folder."],
    [
        'cannot read folder "/root": permission denied',
        "Tessaline cannot open the folder /root (permission denied).",
    ],
    ["a folder must be given as a full path", "Enter the folder as a full path, such as /home/you."],
    // Messages no row knows keep their wording as a sentence.
    ["file does not exist", "File does not exist."],
    ["opening folders is not available", "Opening folders is not available."],
    ["  use of closed network connection  ", "Use of closed network connection."],
    ["what went wrong?", "What went wrong?"],
    ["disk full (no space left on device)", "Disk full (no space left on device)"],
    ["stopped!", "Stopped!"],
    ["Already a sentence.", "Already a sentence."],
    ["écriture impossible", "Écriture impossible."],
    ["", ""],
];

describe("service messages in English", () => {
    for (const [message, shown] of cases) {
        test(JSON.stringify(message), () => assert.equal(translateMessage(message, english), shown));
    }
});

describe("message matching", () => {
    test("ignores case", () => {
        assert.equal(translateMessage("THE SERVERS ARE ALREADY RUNNING", english), "Sharing is already running.");
    });

    test("first row wins: an API listen failure is not read as a file server's", () => {
        const message =
            "another program already uses the API port 8443; choose a different API port in API & webhooks (admin API: listen tcp 0.0.0.0:8443: bind: address already in use)";
        assert.equal(matchMessage(message, english)?.key, "err.apiPortInUse");
    });

    test("every translation gets the port from a colon and digits", () => {
        for (const [message, port] of [
            ["another program already uses this port; choose a different port under Advanced (listen tcp [::]:990: bind: x)", "990"],
            ["this port is blocked or needs administrator rights; choose a port above 1024 under Advanced (dial 10.0.0.1:21)", "21"],
            ["enable at least one of FTP, FTPS or SFTP at :2121", "2121"],
            ["enable at least one of FTP, FTPS or SFTP at host:2121 now", "2121"],
        ] as const) {
            assert.equal(matchMessage(message, english)?.params["port"], port, message);
        }
    });

    test("no port from digits that run on or stand before a letter", () => {
        assert.equal(matchMessage("choose a root folder near :123456", english)?.params["port"], undefined);
        assert.equal(matchMessage("choose a root folder at :80x", english)?.params["port"], undefined);
    });

    test("the page's language is used, with its own words for the lists", () => {
        const vietnamese = new Locale("vi");
        assert.equal(
            translateMessage('invalid IP whitelist: invalid IP/CIDR "1.2.3.4/40": invalid CIDR address: 1.2.3.4/40', vietnamese),
            "Danh sách cho phép có một mục không phải địa chỉ hay dải địa chỉ: 1.2.3.4/40. Hãy dùng địa chỉ như 192.168.1.10 hoặc dải như 192.168.1.0/24.",
        );
        assert.equal(
            translateMessage("too many wrong passwords: try again in 15m0s", new Locale("ja")),
            "パスワードの誤りが多すぎます。15 分後にもう一度お試しください。",
        );
    });

    test("an unknown language shows English", () => {
        assert.equal(translateMessage("choose a root folder", new Locale("de")), "Choose a folder to share first.");
    });
});
