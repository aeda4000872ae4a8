// The operations the page may call on the desktop service, by their exact
// names, with the arguments each takes and what it answers. Operations that
// only report success answer null.
import type {
    APIResult,
    AuditCheck,
    DashboardView,
    FolderListing,
    LogSettings,
    LogSettingsView,
    Profile,
    SettingsView,
    State,
    Webhook,
} from "./types.js";

export interface Operations {
    State: { args: []; result: State };
    Profile: { args: []; result: Profile };
    LiveProfile: { args: []; result: Profile };
    SaveProfile: { args: [profile: Profile, version: number]; result: null };
    Start: { args: [profile: Profile, version: number]; result: null };
    StartSaved: { args: []; result: null };
    Stop: { args: []; result: null };
    Addresses: { args: []; result: string[] | null };
    PickFolder: { args: []; result: string };
    PickFile: { args: []; result: string };
    ListFolder: { args: [path: string, files: boolean]; result: FolderListing };
    Lock: { args: []; result: null };
    Unlock: { args: [password: string]; result: null };
    SetAppPassword: { args: [current: string, next: string]; result: null };
    Logs: { args: []; result: string[] | null };
    ClearLogs: { args: []; result: null };
    ExportLogs: { args: []; result: string };
    LogSettings: { args: []; result: LogSettingsView };
    SaveLogSettings: { args: [settings: LogSettings]; result: null };
    OpenLogFolder: { args: []; result: null };
    VerifyAudit: { args: []; result: AuditCheck };
    Dashboard: { args: []; result: DashboardView };
    Disconnect: { args: [id: string]; result: null };
    SaveWebhooks: { args: [webhooks: Webhook[]]; result: null };
    TryAPI: { args: [user: string, path: string]; result: APIResult };
    Settings: { args: []; result: SettingsView };
    SaveSettings: { args: [settings: SettingsView]; result: null };
}

export type OperationName = keyof Operations;
