// The language layer: picking the language, looking texts up with English
// behind every other language, placeholders, and locale-aware values.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { Locale, fillPlaceholders, textTables } from "../../src/frontend/web/i18n/locale.js";

describe("language", () => {
    test("each language has its page tag; anything else is English", () => {
        for (const [code, language, tag] of [
            ["en", "en", "en"],
            ["vi", "vi", "vi"],
            ["zh", "zh", "zh-Hans"],
            ["ja", "ja", "ja"],
            ["ko", "ko", "ko"],
            ["pt", "pt", "pt-BR"],
            ["de", "en", "en"],
            ["", "en", "en"],
            ["PT", "en", "en"],
            ["pt-BR", "en", "en"],
        ] as const) {
            const locale = new Locale(code);
            assert.deepEqual([locale.language, locale.tag], [language, tag], code);
        }
    });

    test("texts come from the language's table", () => {
        assert.equal(new Locale("ko").t("lock.button"), "잠금 해제");
        assert.equal(new Locale("de").t("lock.button"), "Unlock");
    });

    test("a key missing from a language's table shows the English text", () => {
        const tables = { ...textTables, vi: { "nav.share": "Chia sẻ" } };
        const locale = new Locale("vi", tables);
        assert.equal(locale.t("nav.share"), "Chia sẻ");
        assert.equal(locale.t("nav.people"), "People");
    });
});

describe("placeholders", () => {
    const cases: [text: string, params: Record<string, string | number>, filled: string][] = [
        ["{n} people can sign in.", { n: 3 }, "3 people can sign in."],
        ["{a} and {b} use port {port}", { a: "FTP", b: "SFTP", port: 21 }, "FTP and SFTP use port 21"],
        ["Port {port} is in use.", {}, "Port {port} is in use."],
        ["{what} or {what}", { what: "x" }, "x or x"],
        ["{user}", { user: "{n}" }, "{n}"],
        ["{toString} {constructor}", {}, "{toString} {constructor}"],
        ["Empty {x}.", { x: "" }, "Empty ."],
    ];
    for (const [text, params, filled] of cases) {
        test(text, () => assert.equal(fillPlaceholders(text, params), filled));
    }

    test("a text whose placeholder gets no value keeps it in braces", () => {
        assert.equal(
            new Locale("en").t("err.portInUse"),
            "Port {port} is already used by another program. Choose a different port in Advanced.",
        );
    });
});

describe("locale formats", () => {
    const en = new Locale("en");

    test("numbers follow the locale", () => {
        assert.equal(en.number(16777216), "16,777,216");
        assert.equal(new Locale("pt").number(1234567), "1.234.567");
    });

    test("sizes step by 1024 with at most one decimal", () => {
        for (const [bytes, shown] of [
            [0, "0 bytes"],
            [1, "1 byte"],
            [1023, "1,023 bytes"],
            [1024, "1 kB"],
            [1536, "1.5 kB"],
            [1024 * 1024 - 1, "1 MB"],
            [10 * 1024 * 1024 + 200 * 1024, "10.2 MB"],
            [3 * 1024 ** 3, "3 GB"],
            [2.25 * 1024 ** 4, "2.3 TB"],
            [5000 * 1024 ** 4, "5,000 TB"],
        ] as const) {
            assert.equal(en.size(bytes), shown, String(bytes));
        }
    });

    test("the age of sharing in minutes, hours and minutes, or days and hours", () => {
        const minute = 60000;
        for (const [ms, shown] of [
            [0, "0 minutes"],
            [59 * 1000, "0 minutes"],
            [minute, "1 minute"],
            [59 * minute, "59 minutes"],
            [60 * minute, "1 hour, 0 minutes"],
            [125 * minute, "2 hours, 5 minutes"],
            [24 * 60 * minute, "1 day, 0 hours"],
            [(3 * 24 + 5) * 60 * minute + 59 * minute, "3 days, 5 hours"],
        ] as const) {
            assert.equal(en.age(ms), shown, String(ms));
        }
    });

    test("service durations in local units", () => {
        for (const [text, shown] of [
            ["30s", "30 seconds"],
            ["2m0s", "2 minutes"],
            ["15m0s", "15 minutes"],
            ["1h2m3s", "1 hour, 2 minutes, 3 seconds"],
            ["1h0m0s", "1 hour"],
            ["1.5s", "2 seconds"],
            ["150ms", "0 seconds"],
            ["0s", "0 seconds"],
            ["later", "later"],
            ["5", "5"],
            ["3sx", "3sx"],
        ] as const) {
            assert.equal(en.duration(text), shown, text);
        }
        assert.equal(new Locale("pt").duration("2m0s"), "2 minutos");
    });

    test("times of day have hours, minutes and seconds", () => {
        const at = new Date(2024, 0, 2, 15, 4, 5).getTime();
        // Newer locale data puts a narrow no-break space before PM.
        assert.equal(en.timeOfDay(at).replace(/\s/gu, " "), "3:04:05 PM");
        assert.equal(new Locale("ja").timeOfDay(at), "15:04:05");
    });

    test("lists follow the locale", () => {
        assert.equal(en.list(["SFTP", "FTPS", "FTP"]), "SFTP, FTPS, and FTP");
        assert.equal(new Locale("vi").list(["SFTP", "FTP"]), "SFTP và FTP");
    });
});
