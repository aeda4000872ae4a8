// Passwords this window may show: those typed or generated here for an
// account entry, and those known when the setup was last started or saved,
// which count only while the account keeps the user name it was loaded with.
import type { Account } from "../service/types.js";

export class PasswordMemory {
    private typed = new WeakMap<Account, string>();
    private loadedNames = new WeakMap<Account, string>();
    private saved = new Map<string, string>();

    rememberTyped(account: Account, password: string): void {
        this.typed.set(account, password);
    }

    // After a successful start or save of these accounts.
    rememberSaved(accounts: readonly Account[]): void {
        for (const account of accounts) {
            const password = this.typed.get(account) ?? account.password ?? "";
            if (password !== "") this.saved.set(account.user.trim(), password);
        }
    }

    // After the setup was loaded: the names the accounts were loaded with.
    noteLoaded(accounts: readonly Account[]): void {
        for (const account of accounts) this.loadedNames.set(account, account.user);
    }

    known(account: Account): string | undefined {
        const typed = this.typed.get(account);
        if (typed !== undefined) return typed;
        const loadedName = this.loadedNames.get(account);
        return loadedName !== undefined && loadedName === account.user ? this.saved.get(loadedName.trim()) : undefined;
    }

    forget(): void {
        this.typed = new WeakMap();
        this.loadedNames = new WeakMap();
        this.saved.clear();
    }
}
