// The language layer: which language the page speaks, its texts with English
// as the fallback, and the locale that numbers, sizes, times and lists are
// written in.
import { en, type TextKey } from "./texts/en.js";
import { ja } from "./texts/ja.js";
import { ko } from "./texts/ko.js";
import { pt } from "./texts/pt.js";
import { vi } from "./texts/vi.js";
import { zh } from "./texts/zh.js";

export type { TextKey };

export const languages = ["en", "vi", "zh", "ja", "ko", "pt"] as const;
export type Language = (typeof languages)[number];

// The page's language tag, which is also the locale for numbers and dates.
const languageTags: Record<Language, string> = {
    en: "en",
    vi: "vi",
    zh: "zh-Hans",
    ja: "ja",
    ko: "ko",
    pt: "pt-BR",
};

// English is complete; every other table may lack keys.
export type TextTables = { en: Record<TextKey, string> } & Record<Language, Partial<Record<TextKey, string>>>;

export const textTables: TextTables = { en, vi, zh, ja, ko, pt };

export type Params = Readonly<Record<string, string | number>>;

function isLanguage(code: string): code is Language {
    return (languages as readonly string[]).includes(code);
}

// Replaces each {name} that has a value; a placeholder without one stays as
// it is, so a missing value shows up instead of vanishing.
export function fillPlaceholders(text: string, params: Params = {}): string {
    return text.replace(/\{(\w+)\}/g, (whole, name: string) => {
        const value = Object.hasOwn(params, name) ? params[name] : undefined;
        return value === undefined ? whole : String(value);
    });
}

const sizeUnits = ["byte", "kilobyte", "megabyte", "gigabyte", "terabyte"] as const;

// Durations as the service writes them: 1h2m3.5s, 150ms, 0s.
const durationPart = /(\d+(?:\.\d*)?|\.\d+)(h|ms|m|s|us|µs|μs|ns)/gy;
const secondsPerUnit: Record<string, number> = {
    h: 3600, m: 60, s: 1, ms: 1e-3, us: 1e-6, "µs": 1e-6, "μs": 1e-6, ns: 1e-9,
};

function parseDurationSeconds(text: string): number | undefined {
    let total = 0;
    let end = 0;
    durationPart.lastIndex = 0;
    for (let m = durationPart.exec(text); m; m = durationPart.exec(text)) {
        total += Number(m[1]) * (secondsPerUnit[m[2] ?? ""] ?? 0);
        end = durationPart.lastIndex;
    }
    return end === text.length && end > 0 ? total : undefined;
}

export class Locale {
    readonly language: Language;
    readonly tag: string;

    // An unknown language code gives English.
    constructor(
        code: string,
        private readonly tables: TextTables = textTables,
    ) {
        this.language = isLanguage(code) ? code : "en";
        this.tag = languageTags[this.language];
    }

    t(key: TextKey, params?: Params): string {
        return fillPlaceholders(this.tables[this.language][key] ?? this.tables.en[key], params);
    }

    number(n: number): string {
        return new Intl.NumberFormat(this.tag).format(n);
    }

    // Steps of 1024 with at most one decimal.
    size(bytes: number): string {
        let value = Math.max(0, bytes);
        let unit = 0;
        while (unit < sizeUnits.length - 1 && Math.round(value * 10) / 10 >= 1024) {
            value /= 1024;
            unit++;
        }
        return new Intl.NumberFormat(this.tag, {
            style: "unit",
            unit: sizeUnits[unit],
            unitDisplay: unit === 0 ? "long" : "short",
            maximumFractionDigits: unit === 0 ? 0 : 1,
        }).format(value);
    }

    // How long sharing has run: minutes; hours and minutes; or days and hours.
    age(milliseconds: number): string {
        const minutes = Math.max(0, Math.floor(milliseconds / 60000));
        if (minutes < 60) return this.units([[minutes, "minute"]]);
        if (minutes < 24 * 60) return this.units([[Math.floor(minutes / 60), "hour"], [minutes % 60, "minute"]]);
        const hours = Math.floor(minutes / 60);
        return this.units([[Math.floor(hours / 24), "day"], [hours % 24, "hour"]]);
    }

    // A service duration such as 2m0s in local units, whole seconds; a text
    // that is not a duration comes back unchanged.
    duration(text: string): string {
        const seconds = parseDurationSeconds(text.trim());
        if (seconds === undefined) return text;
        const whole = Math.round(seconds);
        const parts: [number, Intl.NumberFormatOptions["unit"] & string][] = [
            [Math.floor(whole / 3600), "hour"],
            [Math.floor((whole % 3600) / 60), "minute"],
            [whole % 60, "second"],
        ];
        const shown = parts.filter(([n]) => n > 0);
        return this.units(shown.length > 0 ? shown : [[0, "second"]]);
    }

    // A time of day in local time, with seconds.
    timeOfDay(epochMilliseconds: number): string {
        return new Intl.DateTimeFormat(this.tag, { hour: "numeric", minute: "2-digit", second: "2-digit" }).format(
            new Date(epochMilliseconds),
        );
    }

    list(items: readonly string[]): string {
        return new Intl.ListFormat(this.tag, { type: "conjunction" }).format(items);
    }

    private units(parts: readonly (readonly [number, string])[]): string {
        const written = parts.map(([n, unit]) =>
            new Intl.NumberFormat(this.tag, { style: "unit", unit, unitDisplay: "long" }).format(n),
        );
        return new Intl.ListFormat(this.tag, { type: "unit", style: "long" }).format(written);
    }
}
