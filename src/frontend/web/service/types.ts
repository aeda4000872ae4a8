// The JSON records the desktop service exchanges with the page, with the
// service's own key names. Lists may arrive as null; readers treat that as
// an empty list.

export interface State {
    running: boolean;
    listening: string[] | null;
    error: string;
    lockEnabled: boolean;
    locked: boolean;
    language: string;
    detectedLanguage: string;
    version: string;
    channel: string;
    profileVersion: number;
}

export interface Protocol {
    enabled: boolean;
    port: number;
}

export interface APISettings {
    enabled: boolean;
    port: number;
    lan: boolean;
}

export interface Account {
    user: string;
    password?: string;
    hasPassword: boolean;
    read: boolean;
    write: boolean;
    delete: boolean;
    list: boolean;
    home: string;
    admin: boolean;
    access: string[];
    protocols: string[];
    locked?: boolean;
}

export interface Webhook {
    name: string;
    enabled: boolean;
    events: string[];
    url: string;
    pathGlob: string;
    localNetwork: boolean;
    secret?: string;
}

export interface Profile {
    ip: string;
    root: string;
    ftp: Protocol;
    ftps: Protocol;
    sftp: Protocol;
    ftpsCert: string;
    ftpsKey: string;
    sshHostKey: string;
    accounts: Account[];
    maxUploadMB: number;
    bfMaxTries: number;
    bfBlockMin: number;
    ipWhitelist: string[];
    ipBlacklist: string[];
    passivePorts: string;
    maxConns: number;
    maxConnsPerIP: number;
    api: APISettings;
    webhooks: Webhook[];
}

export interface SettingsView {
    closeToTray: boolean;
    startServersAtLogin: boolean;
    trayNoticeShown: boolean;
    language: string;
    logDir: string;
    logMaxMB: number;
    logKeepDays: number;
    audit: boolean;
    auditKeepDays: number;
    autostart: boolean;
    autostartManaged: boolean;
}

export interface LogSettings {
    dir: string;
    maxMB: number;
    keepDays: number;
    audit: boolean;
    auditKeepDays: number;
}

export interface LogSettingsView extends LogSettings {
    defaultDir: string;
    activeDir: string;
    auditDir: string;
    sizeBytes: number;
    auditActive: boolean;
}

export interface AuditCheck {
    files: number;
    records: number;
    ok: boolean;
    problem: string;
    file: string;
    line: number;
    restarts: number;
}

export interface Connection {
    id: string;
    user: string;
    protocol: string;
    remote: string;
    since: number;
}

export interface Activity {
    type: string;
    user: string;
    path: string;
    dest: string;
    size: number;
    protocol: string;
    at: number;
}

export interface Blocked {
    kind: "ip" | "user";
    name: string;
    until: number;
}

export interface Delivery {
    webhook: string;
    event: string;
    path: string;
    ok: boolean;
    error: string;
    at: number;
}

export interface DashboardView {
    running: boolean;
    since: number;
    sessions: number;
    ftp: number;
    ftps: number;
    sftp: number;
    uploads: number;
    downloads: number;
    deletes: number;
    errors: number;
    bytesUp: number;
    bytesDown: number;
    connections: Connection[];
    recent: Activity[];
    blocked: Blocked[];
    deliveries: Delivery[];
}

export interface APIResult {
    status: number;
    contentType: string;
    body: string;
    millis: number;
    truncated: boolean;
}

// One folder of this computer for the picker inside the page (ListFolder).
export interface FolderListing {
    path: string;
    // Empty at the root.
    parent: string;
    // Folders first, then files (when asked for), each by name.
    entries: { name: string; folder: boolean }[];
    truncated: boolean;
}
