// The push-service stand-in for the browser tests, and a browser's part of Web Push played over the
// DevTools protocol: this Chromium reaches no push service, so a test stores the stand-in's
// subscription for the person's session itself, and hands the message the stand-in decrypted to the
// service worker as a push service would.
import { spawn, type ChildProcess } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import { expect, type BrowserContext, type CDPSession, type Page } from '@playwright/test';
import { literal, sql } from './parlevo';

export interface PushService {
    origin: string;
    control: string;
    process: ChildProcess;
}

// Starts the stand-in with the authority run.sh made, and lets the backend post to it.
export async function startPushService(): Promise<PushService> {
    const { PUSH_SERVICE_SCRIPT: script, PUSH_SERVICE_DIR: dir } = process.env;
    if (!script || !dir) throw new Error('run.sh names the push service stand-in and its folder');
    const child = spawn('node', [script, dir], { stdio: ['ignore', 'pipe', 'inherit'] });
    const [line] = (await once(createInterface({ input: child.stdout! }), 'line')) as [string];
    const service = { ...(JSON.parse(line) as { origin: string; control: string }), process: child };
    sql(`insert into parlevo.extra_push_services (origin) values (${literal(service.origin)}) on conflict do nothing`);
    return service;
}

// A subscription of the stand-in's, stored for the newest session of the person `email` (the page's;
// a Mac's sessions are the same user's, tied to its key).
export async function subscribeAccount(service: PushService, email: string): Promise<string> {
    const subscription = await (await fetch(`${service.control}/subscriptions`, { method: 'POST', body: '{}' })).json();
    const user = sql(`select id from auth.users where email = ${literal(email)}`);
    sql(`insert into public.push_subscriptions (user_id, endpoint, p256dh, auth, session_id)
         select ${literal(user)}, ${literal(subscription.endpoint)}, ${literal(subscription.keys.p256dh)},
                ${literal(subscription.keys.auth)}, id from auth.sessions
          where user_id = ${literal(user)} and id not in (select session_id from parlevo.mac_key_sessions)
          order by created_at desc limit 1`);
    return subscription.endpoint as string;
}

// The decrypted notices the stand-in received for `endpoint`, oldest first.
export async function notices(service: PushService, endpoint: string): Promise<Record<string, unknown>[]> {
    const messages = (await (await fetch(`${service.control}/messages`)).json()) as {
        endpoint: string;
        payload?: string;
    }[];
    return messages.filter((m) => m.endpoint === endpoint && m.payload).map((m) => JSON.parse(m.payload!));
}

export interface ShownNotification {
    title: string;
    body: string;
    tag: string;
    actions: string[];
}

// The page's service worker as a browser drives it: pushes delivered, notifications read and tapped.
export class ServiceWorkerDriver {
    private constructor(
        private readonly page: Page,
        private readonly context: BrowserContext,
        private readonly cdp: CDPSession,
        private readonly registrationId: string,
    ) {}

    static async attach(page: Page, context: BrowserContext): Promise<ServiceWorkerDriver> {
        await page.evaluate(() => navigator.serviceWorker.ready.then(() => undefined));
        const cdp = await context.newCDPSession(page);
        const registered = new Promise<string>((resolve) =>
            cdp.on('ServiceWorker.workerRegistrationUpdated', ({ registrations }) => {
                const ours = registrations.find((r: { isDeleted: boolean }) => !r.isDeleted);
                if (ours) resolve(ours.registrationId);
            }),
        );
        await cdp.send('ServiceWorker.enable');
        return new ServiceWorkerDriver(page, context, cdp, await registered);
    }

    // Hands the message over until its notification shows: this Chromium now and then drops a message
    // handed over through DevTools (about one in ten here), where a push service would deliver it again.
    async deliver(notice: Record<string, unknown>): Promise<void> {
        const origin = new URL(this.page.url()).origin;
        for (let attempt = 0; attempt < 3; ++attempt) {
            await this.cdp.send('ServiceWorker.deliverPushMessage', {
                origin,
                registrationId: this.registrationId,
                data: JSON.stringify(notice),
            });
            for (const end = Date.now() + 3000; Date.now() < end; await this.page.waitForTimeout(50))
                if ((await this.shown()).some((n) => n.tag === notice.tag)) return;
        }
    }

    shown(): Promise<ShownNotification[]> {
        return this.page.evaluate(async () =>
            (await (await navigator.serviceWorker.ready).getNotifications()).map((n) => ({
                title: n.title,
                body: n.body,
                tag: n.tag,
                actions: (n as Notification & { actions?: { action: string }[] }).actions?.map((a) => a.action) ?? [],
            })),
        );
    }

    // Taps the notification shown (its body, or the button `action`), as the browser dispatches it.
    async tap(action = ''): Promise<void> {
        await expect.poll(async () => (await this.shown()).length).toBe(1);
        const worker = this.context.serviceWorkers()[0] ?? (await this.context.waitForEvent('serviceworker'));
        await worker.evaluate(async (chosen) => {
            const sw = self as unknown as ServiceWorkerGlobalScope;
            const [notification] = await sw.registration.getNotifications();
            sw.dispatchEvent(new NotificationEvent('notificationclick', { notification, action: chosen }));
        }, action);
        // A tap closes the notification; a notice of the same tag delivered before that has taken effect
        // would be closed with it.
        await expect.poll(async () => (await this.shown()).length).toBe(0);
    }
}
