// What the page holds and how it follows the service: start-up, loading,
// the "state" and "log" events, the lock, errors and confirmations. The
// components draw from this model and call its actions; every change is
// announced to the subscribers.
import { errorMessage } from "../bridge/bridge.js";
import { Locale, type TextKey } from "../i18n/locale.js";
import { translateMessage } from "../i18n/translate.js";
import type { ServiceClient } from "../service/client.js";
import type { FolderListing, Profile, SettingsView, State } from "../service/types.js";
import { keepNewest, mergeHeldLines } from "./activitylog.js";
import { PasswordMemory } from "./passwords.js";
import { generatePassword, sharingAccount, withDefaults } from "./setup.js";

export const railViews = ["share", "people", "activity", "monitor", "integrations", "advanced"] as const;
export type ViewName = (typeof railViews)[number] | "settings";

export interface Confirmation {
    readonly id: number;
    readonly text: string;
    readonly title?: string;
    readonly bullets?: readonly string[];
    readonly confirmLabel: string;
    // Removals and stops: styled as dangerous, focus starts on Cancel.
    readonly danger: boolean;
}

export type ConfirmationRequest = Omit<Confirmation, "id">;

// An open picker inside the page, for hosts without file dialogs.
export interface PickerRequest {
    readonly id: number;
    readonly kind: "folder" | "file";
}

export interface StatusLine {
    readonly key: TextKey;
    readonly style: "live" | "failed" | "idle";
    readonly tooltip: string;
}

const changedElsewhere = /setup was changed elsewhere/i;

export class AppModel {
    locale = new Locale("en");
    state: State | null = null;
    setup: Profile | null = null;
    loadedVersion = 0;
    seenVersion = 0;
    dirty = false;
    webhooksDirty = false;
    live: Profile | null = null;
    addresses: string[] = [];
    readonly passwords = new PasswordMemory();
    settings: SettingsView | null = null;
    logLines: string[] = [];
    view: ViewName = "share";
    banner = "";
    confirmations: Confirmation[] = [];
    picker: PickerRequest | null = null;
    lockError = "";
    unlocking = false;
    restarting = false;
    // Raised whenever the current view must be drawn afresh.
    redraws = 0;
    // Raised at every lock; work started before a lock drops its results.
    lockCount = 0;

    private heldLogLines: string[] | null = null;
    private liveRequest: Promise<void> | null = null;
    private readonly answers = new Map<number, (confirmed: boolean) => void>();
    private pickerAnswer: ((path: string) => void) | null = null;
    private nextConfirmationId = 1;
    private reloadOffered = false;
    private readonly subscribers = new Set<() => void>();

    constructor(private readonly service: ServiceClient) {}

    subscribe(fn: () => void): () => void {
        this.subscribers.add(fn);
        return () => this.subscribers.delete(fn);
    }

    private changed(): void {
        for (const fn of this.subscribers) fn();
    }

    t(key: TextKey, params?: Record<string, string | number>): string {
        return this.locale.t(key, params);
    }

    async startUp(): Promise<void> {
        this.service.onState((state) => this.handleState(state));
        this.service.onLog((line) => this.appendLog(line));
        try {
            const first = await this.service.call("State");
            // A state event that came first has already done the rest.
            if (this.state === null) this.handleState(first);
        } catch (reason) {
            this.showError(reason);
        }
    }

    // The "state" event, and every state the page fetches itself.
    handleState(next: State): void {
        const previous = this.state;
        this.state = next;
        const languageChanged = previous?.language !== next.language;
        if (languageChanged) this.locale = new Locale(next.language);

        if (previous === null) {
            this.seenVersion = next.profileVersion;
            if (next.locked) this.forgetOnLock();
            else void this.load();
            this.changed();
            return;
        }
        if (next.locked) {
            if (!previous.locked) this.forgetOnLock();
            this.changed();
            return;
        }
        if (previous.locked) {
            this.seenVersion = next.profileVersion;
            void this.load();
            this.changed();
            return;
        }

        let redraw = languageChanged || previous.lockEnabled !== next.lockEnabled;
        if (previous.running !== next.running && (this.view === "share" || this.view === "integrations")) redraw = true;
        if (next.profileVersion !== this.seenVersion && next.profileVersion > 0) {
            this.seenVersion = next.profileVersion;
            if (!this.dirty && !this.webhooksDirty) void this.reloadSetup();
            else if (next.running) void this.refreshLive();
        }
        if (next.running && this.live === null) void this.fetchLiveAndAddresses();
        if (!next.running) this.live = null;
        if (next.error !== "" && !next.running && next.error !== previous.error) {
            this.banner = translateMessage(next.error, this.locale);
        }
        if (redraw) this.redraws++;
        this.changed();
    }

    // At every lock: open questions are cancelled and everything the page
    // held is dropped, passwords included.
    private forgetOnLock(): void {
        this.lockCount++;
        for (const c of this.confirmations) this.answers.get(c.id)?.(false);
        this.confirmations = [];
        this.answers.clear();
        this.closePicker("");
        this.setup = null;
        this.loadedVersion = 0;
        this.dirty = false;
        this.webhooksDirty = false;
        this.live = null;
        this.addresses = [];
        this.passwords.forget();
        this.settings = null;
        this.logLines = [];
        this.heldLogLines = null;
        this.view = "share";
        this.banner = "";
        this.redraws++;
    }

    // Whether a lock came since `lockCount` was read.
    private lockedSince(lockCount: number): boolean {
        return this.lockCount !== lockCount || this.state?.locked === true;
    }

    // Everything the views show, at start and after every unlock.
    async load(): Promise<void> {
        const lockCount = this.lockCount;
        try {
            const [settings, addresses] = await Promise.all([
                this.service.call("Settings"),
                this.service.call("Addresses"),
            ]);
            if (this.lockedSince(lockCount)) return;
            this.settings = settings;
            this.addresses = addresses ?? [];
            this.logLines = [];
            this.dirty = false;
            this.webhooksDirty = false;
            await this.fetchLog(lockCount);
            if (this.lockedSince(lockCount)) return;
            await this.loadSetup(lockCount);
            if (this.state?.running) await this.refreshLive();
            this.redraws++;
        } catch (reason) {
            if (!this.lockedSince(lockCount)) this.showError(reason);
        }
        this.changed();
    }

    // Lines arriving while the log is fetched are held back, then added
    // unless the fetched log already has them.
    private async fetchLog(lockCount: number): Promise<void> {
        const held: string[] = [];
        this.heldLogLines = held;
        let fetched: string[] = [];
        try {
            fetched = (await this.service.call("Logs")) ?? [];
        } finally {
            if (this.heldLogLines === held) this.heldLogLines = null;
            if (!this.lockedSince(lockCount)) this.logLines = keepNewest(mergeHeldLines(fetched, held));
        }
    }

    private appendLog(line: string): void {
        if (this.state?.locked) return;
        if (this.heldLogLines !== null) {
            this.heldLogLines.push(line);
            return;
        }
        this.logLines = keepNewest([...this.logLines, line]);
        this.changed();
    }

    // The version is read before the setup, so that a change in between
    // makes the next save fail on the version instead of undoing it.
    async loadSetup(lockCount = this.lockCount): Promise<void> {
        const { profileVersion } = await this.service.call("State");
        const profile = await this.service.call("Profile");
        if (this.lockedSince(lockCount) || this.dirty || this.webhooksDirty) return;
        this.setup = withDefaults(profile);
        this.loadedVersion = profileVersion;
        this.passwords.noteLoaded(this.setup.accounts);
    }

    private async reloadSetup(): Promise<void> {
        try {
            await this.loadSetup();
            this.redraws++;
        } catch (reason) {
            this.showError(reason);
        }
        this.changed();
    }

    private async refreshLive(): Promise<void> {
        const lockCount = this.lockCount;
        try {
            const live = await this.service.call("LiveProfile");
            if (!this.lockedSince(lockCount) && this.state?.running) this.live = withDefaults(live);
        } catch (reason) {
            if (!this.lockedSince(lockCount)) this.showError(reason);
        }
        this.changed();
    }

    // One request at a time: state events keep coming while it runs.
    private fetchLiveAndAddresses(): Promise<void> {
        this.liveRequest ??= this.requestLiveAndAddresses().finally(() => {
            this.liveRequest = null;
        });
        return this.liveRequest;
    }

    private async requestLiveAndAddresses(): Promise<void> {
        const lockCount = this.lockCount;
        try {
            const addresses = await this.service.call("Addresses");
            if (!this.lockedSince(lockCount)) this.addresses = addresses ?? [];
        } catch (reason) {
            if (!this.lockedSince(lockCount)) this.showError(reason);
        }
        await this.refreshLive();
    }

    // A failed operation: translated into the banner, or, when the setup
    // changed elsewhere, the offer to load it.
    showError(reason: unknown): void {
        const message = errorMessage(reason);
        if (changedElsewhere.test(message)) {
            void this.offerReload();
            return;
        }
        this.banner = translateMessage(message, this.locale);
        this.changed();
    }

    dismissBanner(): void {
        this.banner = "";
        this.changed();
    }

    private async offerReload(): Promise<void> {
        if (this.reloadOffered) return;
        this.reloadOffered = true;
        const confirmed = await this.confirm({
            text: this.t("err.setupChanged"),
            confirmLabel: this.t("people.reloadSetup"),
            danger: false,
        });
        this.reloadOffered = false;
        if (!confirmed) return;
        this.dirty = false;
        this.webhooksDirty = false;
        try {
            await this.loadSetup();
            if (this.state?.running) await this.refreshLive();
            this.redraws++;
        } catch (reason) {
            this.showError(reason);
        }
        this.changed();
    }

    // Asks a question in a modal dialog; false when cancelled, also by a lock.
    confirm(request: ConfirmationRequest): Promise<boolean> {
        const id = this.nextConfirmationId++;
        this.confirmations = [...this.confirmations, { ...request, id }];
        this.changed();
        return new Promise((resolve) => this.answers.set(id, resolve));
    }

    answer(id: number, confirmed: boolean): void {
        const resolve = this.answers.get(id);
        if (!resolve) return;
        this.answers.delete(id);
        this.confirmations = this.confirmations.filter((c) => c.id !== id);
        resolve(confirmed);
        this.changed();
    }

    select(view: ViewName): void {
        if (view === this.view) return;
        this.view = view;
        this.changed();
    }

    statusLine(): StatusLine {
        const state = this.state;
        const tooltip = (state?.listening ?? []).join(", ");
        if (state?.running) return { key: "status.sharing", style: "live", tooltip };
        if (state && state.error !== "") {
            return { key: "status.error", style: "failed", tooltip: translateMessage(state.error, this.locale) };
        }
        return { key: "status.notSharing", style: "idle", tooltip };
    }

    versionLabel(): string {
        const state = this.state;
        if (!state) return "";
        return state.channel !== "" ? `${this.t("app.beta")} ${state.version}` : state.version;
    }

    // A folder or file of this computer: through the host's dialog when it
    // has one, else through the picker inside the page. Empty when the user
    // cancelled or the app locked meanwhile; errors go to the banner.
    async choosePath(kind: PickerRequest["kind"]): Promise<string> {
        if (this.service.nativeDialogs) {
            try {
                return await this.service.call(kind === "folder" ? "PickFolder" : "PickFile");
            } catch (reason) {
                this.showError(reason);
                return "";
            }
        }
        this.closePicker("");
        return new Promise<string>((resolve) => {
            this.picker = { id: this.nextConfirmationId++, kind };
            this.pickerAnswer = resolve;
            this.changed();
        });
    }

    // Ends the open picker with `path` ("" for cancelled).
    closePicker(path: string): void {
        const answer = this.pickerAnswer;
        if (!this.picker && !answer) return;
        this.picker = null;
        this.pickerAnswer = null;
        answer?.(path);
        this.changed();
    }

    // One folder for the picker; "" is the user's home folder. Rejects with
    // the translated message.
    async listFolder(path: string, files: boolean): Promise<FolderListing> {
        try {
            return await this.service.call("ListFolder", path, files);
        } catch (reason) {
            throw new Error(translateMessage(errorMessage(reason), this.locale));
        }
    }

    // Opens a web address (a help page, the API address) outside the page;
    // only http and https addresses, so that no link runs script here.
    openExternal(url: string): boolean {
        let scheme: string;
        try {
            scheme = new URL(url).protocol;
        } catch {
            return false;
        }
        if (scheme !== "http:" && scheme !== "https:") return false;
        this.service.openURL(url);
        return true;
    }

    // The notice that edits wait for sharing to restart, when it applies.
    restartNotice(): TextKey | undefined {
        if (!this.dirty || !this.state?.running || this.view === "share") return undefined;
        return this.view === "integrations" ? "restart.textApi" : "restart.text";
    }

    async lockNow(): Promise<void> {
        try {
            await this.service.call("Lock");
        } catch (reason) {
            this.showError(reason);
        }
    }

    // True when unlocked; the state event that follows loads everything.
    async unlock(password: string): Promise<boolean> {
        if (this.unlocking) return false;
        this.unlocking = true;
        this.changed();
        try {
            await this.service.call("Unlock", password);
            this.lockError = "";
            return true;
        } catch (reason) {
            this.lockError = translateMessage(errorMessage(reason), this.locale);
            return false;
        } finally {
            this.unlocking = false;
            this.changed();
        }
    }

    // Stops sharing and starts it again with the edited setup.
    async restartSharing(): Promise<void> {
        if (this.restarting) return;
        this.restarting = true;
        this.changed();
        try {
            await this.service.call("Stop");
            await this.startSharing();
        } catch (reason) {
            this.showError(reason);
        } finally {
            this.restarting = false;
            this.changed();
        }
    }

    // Starts sharing the edited setup; a setup without accounts gets one
    // with a generated password first.
    async startSharing(): Promise<void> {
        const setup = this.setup;
        if (!setup) return;
        this.banner = "";
        const lockCount = this.lockCount;
        if (setup.accounts.length === 0) {
            const account = sharingAccount(generatePassword());
            setup.accounts.push(account);
            this.passwords.rememberTyped(account, account.password ?? "");
            this.dirty = true;
        }
        try {
            await this.service.call("Start", setup, this.loadedVersion);
            if (this.lockedSince(lockCount)) return;
            this.passwords.rememberSaved(setup.accounts);
            this.dirty = false;
            await this.loadSetup(lockCount);
            await this.fetchLiveAndAddresses();
        } catch (reason) {
            if (!this.lockedSince(lockCount)) this.showError(reason);
        } finally {
            await this.refreshState();
        }
    }

    private async refreshState(): Promise<void> {
        try {
            this.handleState(await this.service.call("State"));
            this.redraws++;
        } catch (reason) {
            this.showError(reason);
        }
        this.changed();
    }
}
