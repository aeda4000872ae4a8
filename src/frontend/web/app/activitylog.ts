// The activity log's lines on the page: at most 5000, the oldest dropped
// first.
export const maxLogLines = 5000;

export function keepNewest(lines: readonly string[]): string[] {
    return lines.slice(Math.max(0, lines.length - maxLogLines));
}

// The fetched log followed by the lines that arrived while it was being
// fetched, less those the fetched tail already holds: each held line cancels
// one equal line among the last lines fetched.
export function mergeHeldLines(fetched: readonly string[], held: readonly string[]): string[] {
    const tail = new Map<string, number>();
    for (const line of fetched.slice(Math.max(0, fetched.length - held.length))) {
        tail.set(line, (tail.get(line) ?? 0) + 1);
    }
    const fresh = held.filter((line) => {
        const count = tail.get(line) ?? 0;
        if (count === 0) return true;
        tail.set(line, count - 1);
        return false;
    });
    return [...fetched, ...fresh];
}
