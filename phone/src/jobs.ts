// The jobs the phone shows, kept live: the newest pages, every job that waits for the person, and
// each change the backend reports. The last ones seen are kept on the device for opening offline.
import { computed, signal } from '@preact/signals';
import * as api from './api';
import { forget, keep, readKept } from './store';
import type { Job } from './types';
import { waitsFor } from './waits';

export { waitsFor };

export const jobs = signal<ReadonlyMap<string, Job>>(new Map());
// Older jobs remain to page in.
export const more = signal(false);
export const loading = signal(false);
// The list shows what the device kept, not what the backend holds now.
export const fromDevice = signal(false);
export const loadFailure = signal<string | null>(null);

const keptCount = 50;
let owner: string | null = null;
// Where the pages reached: the oldest job of the pages read so far (the waiting jobs, read apart,
// may be older still).
let cursor: string | undefined;
let stopFollowing: (() => void) | null = null;
let keepTimer: ReturnType<typeof setTimeout> | undefined;

const newestFirst = (a: Job, b: Job) => (a.created_at < b.created_at ? 1 : a.created_at > b.created_at ? -1 : 0);

// Jobs waiting for the person first, then the rest; newest first within each.
export const ordered = computed(() => {
    const all = [...jobs.value.values()].sort(newestFirst);
    return { waiting: all.filter((j) => waitsFor(j)), rest: all.filter((j) => !waitsFor(j)) };
});

function put(rows: readonly Job[]): void {
    if (!rows.length) return;
    const next = new Map(jobs.value);
    for (const row of rows) next.set(row.id, row);
    jobs.value = next;
    keepSoon();
}

function keepSoon(): void {
    clearTimeout(keepTimer);
    keepTimer = setTimeout(() => {
        if (!owner || fromDevice.value) return;
        const rows = [...jobs.value.values()].sort(newestFirst).slice(0, keptCount);
        void keep('jobs', { owner, rows });
    }, 500);
}

async function showKept(): Promise<void> {
    const kept = await readKept<{ owner: string; rows: Job[] }>('jobs');
    if (kept && kept.owner === owner && !jobs.value.size) {
        jobs.value = new Map(kept.rows.map((row) => [row.id, row]));
        fromDevice.value = true;
    }
}

// Reads the newest page and the waiting jobs afresh.
export async function reread(): Promise<void> {
    loading.value = true;
    // A backend that does not answer is asked again for a few seconds: meanwhile the kept jobs show.
    const meanwhile = setTimeout(() => {
        if (loading.value && !jobs.value.size) void showKept();
    }, 1500);
    try {
        const [page, waiting] = await Promise.all([api.jobsPage(), api.waitingJobs()]);
        if (fromDevice.value) {
            jobs.value = new Map();
            fromDevice.value = false;
        }
        if (!jobs.value.size) {
            more.value = page.length === api.pageSize;
            cursor = page.at(-1)?.created_at;
        }
        put([...page, ...waiting]);
        loadFailure.value = null;
    } catch (error) {
        loadFailure.value = error instanceof Error ? error.message : String(error);
        if (error instanceof api.Failure && (error.kind === 'offline' || error.kind === 'unreachable'))
            await showKept();
    } finally {
        clearTimeout(meanwhile);
        loading.value = false;
    }
}

export async function loadOlder(): Promise<void> {
    if (loading.value || !more.value || fromDevice.value) return;
    loading.value = true;
    try {
        const page = await api.jobsPage(cursor);
        more.value = page.length === api.pageSize;
        cursor = page.at(-1)?.created_at ?? cursor;
        put(page);
    } catch (error) {
        loadFailure.value = error instanceof Error ? error.message : String(error);
    } finally {
        loading.value = false;
    }
}

// Shows a row as the backend gave it (a new dictation, a job opened by its link).
export function show(row: Job): void {
    put([row]);
}

export function start(userId: string): void {
    if (owner === userId && stopFollowing) return;
    stop();
    owner = userId;
    stopFollowing = api.followJobs(
        (row, old) => {
            if (row) put([row]);
            else if (old.id && jobs.value.has(old.id)) {
                const next = new Map(jobs.value);
                next.delete(old.id);
                jobs.value = next;
            }
        },
        () => void reread(),
    );
    // Without a network the kept jobs show at once, rather than after the requests have given up.
    if (navigator.onLine) void reread();
    else void showKept();
}

addEventListener('online', () => {
    if (owner) void reread();
});

export function stop(): void {
    stopFollowing?.();
    stopFollowing = null;
    owner = null;
    cursor = undefined;
    jobs.value = new Map();
    more.value = false;
    fromDevice.value = false;
    loadFailure.value = null;
}

// Signing out forgets the jobs kept on this device.
export async function forgetKept(): Promise<void> {
    clearTimeout(keepTimer);
    await forget('jobs');
}
