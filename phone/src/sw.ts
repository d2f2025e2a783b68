/// <reference lib="webworker" />
// The service worker: keeps the app shell so that the app opens without a network, and shows the
// backend's notifications. Data is never cached here (the jobs kept for offline live in IndexedDB),
// and nothing is queued to send later.
import { cleanupOutdatedCaches, precacheAndRoute } from 'workbox-precaching';
import type { Config } from './api';
import { keep, readKept } from './store';

declare const self: ServiceWorkerGlobalScope & { __WB_MANIFEST: Array<{ url: string; revision: string | null }> };

cleanupOutdatedCaches();
precacheAndRoute(self.__WB_MANIFEST);

self.addEventListener('message', (event: ExtendableMessageEvent) => {
    if ((event.data as { type?: string } | null)?.type === 'SKIP_WAITING') void self.skipWaiting();
});

// The first version takes the open page at once, so that it works offline without a reload; later
// versions wait for the person's "Reload".
self.addEventListener('activate', (event: ExtendableEvent) => event.waitUntil(self.clients.claim()));

// ---- notifications -------------------------------------------------------------------------------

// What the backend sends about a job.
interface Notice {
    jobId: string;
    tag: string;
    title: string;
    body: string;
    needs: 'permission' | 'question' | 'draft' | null;
    askId: string | number | null;
}

function noticeOf(data: unknown): Notice | null {
    const n = data as Partial<Notice> | null;
    if (!n || typeof n.jobId !== 'string' || typeof n.title !== 'string' || typeof n.body !== 'string') return null;
    return {
        jobId: n.jobId,
        tag: typeof n.tag === 'string' ? n.tag : `job-${n.jobId}`,
        title: n.title,
        body: n.body,
        needs: n.needs ?? null,
        askId: typeof n.askId === 'string' || typeof n.askId === 'number' ? n.askId : null,
    };
}

self.addEventListener('push', (event: PushEvent) => {
    let notice: Notice | null = null;
    try {
        notice = noticeOf(event.data?.json());
    } catch {
        // Not ours to read.
    }
    if (!notice) return;
    // A permission question may be answered from the notification where the browser shows buttons; a
    // held draft, never: it opens for the person to read.
    const actions =
        notice.needs === 'permission'
            ? [
                  { action: 'allow', title: 'Allow' },
                  { action: 'deny', title: 'Deny' },
              ]
            : [];
    const options: NotificationOptions & { actions: typeof actions; renotify: boolean } = {
        body: notice.body,
        tag: notice.tag,
        renotify: true,
        icon: new URL('icon-192.png', self.registration.scope).href,
        data: notice,
        actions,
    };
    event.waitUntil(self.registration.showNotification(notice.title, options));
});

// Opens the app on the job: an open window is focused and brought to the job, else a new one opens.
async function openJob(jobId: string): Promise<void> {
    const windows = await self.clients.matchAll({ type: 'window', includeUncontrolled: true });
    const open = windows.find((w) => w.url.startsWith(self.registration.scope)) ?? windows[0];
    if (open) {
        open.postMessage({ type: 'open-job', jobId });
        await open.focus().catch(() => {
            // The browser lets only a tap focus a window; the page has the job already.
        });
        return;
    }
    await self.clients.openWindow(new URL(`./#/job/${encodeURIComponent(jobId)}`, self.registration.scope).href);
}

interface KeptSession {
    access_token?: string;
    refresh_token?: string;
    expires_at?: number;
    expires_in?: number;
}

// The page's session, refreshed when it is about to expire; null when there is no usable one. Runs
// under the lock the page's client takes for its session, so the two never refresh one token at once.
async function liveSession(config: Config): Promise<KeptSession | null> {
    const text = await readKept<string>('parlevo-session');
    let session: KeptSession | null = null;
    try {
        session = text ? (JSON.parse(text) as KeptSession) : null;
    } catch {
        return null;
    }
    if (!session?.access_token || !session.refresh_token) return null;
    if ((session.expires_at ?? 0) * 1000 - Date.now() > 60_000) return session;
    const response = await fetch(`${config.url}/auth/v1/token?grant_type=refresh_token`, {
        method: 'POST',
        headers: { apikey: config.publishableKey, 'Content-Type': 'application/json' },
        body: JSON.stringify({ refresh_token: session.refresh_token }),
    });
    if (!response.ok) return null;
    const fresh = (await response.json()) as KeptSession;
    if (!fresh.access_token) return null;
    fresh.expires_at ??= Math.round(Date.now() / 1000) + (fresh.expires_in ?? 3600);
    await keep('parlevo-session', JSON.stringify(fresh));
    return fresh;
}

// Answers the permission question `askId` of a job; false when it could not be (no session, the
// question answered or withdrawn meanwhile), and the job opens instead.
async function answer(jobId: string, askId: string | number, allow: boolean): Promise<boolean> {
    const config = await readKept<Config>('config');
    if (!config) return false;
    return await navigator.locks.request('lock:parlevo-session', async () => {
        const session = await liveSession(config);
        if (!session) return false;
        const response = await fetch(`${config.url}/rest/v1/rpc/answer_ask`, {
            method: 'POST',
            headers: {
                apikey: config.publishableKey,
                Authorization: `Bearer ${session.access_token}`,
                'Content-Type': 'application/json',
            },
            body: JSON.stringify({ job_id: jobId, ask_id: String(askId), allow }),
        });
        return response.ok && (await response.json()) === true;
    });
}

self.addEventListener('notificationclick', (event: NotificationEvent) => {
    const notice = noticeOf(event.notification.data);
    event.notification.close();
    if (!notice) return;
    const choice = event.action === 'allow' || event.action === 'deny' ? event.action : null;
    event.waitUntil(
        (async () => {
            if (choice && notice.needs === 'permission' && notice.askId !== null) {
                try {
                    if (await answer(notice.jobId, notice.askId, choice === 'allow')) return;
                } catch {
                    // No network or no backend: the person answers in the app.
                }
            }
            await openJob(notice.jobId);
        })(),
    );
});
