// Notifications: a push from the backend, through the push-service stand-in, delivered to the
// service worker over the DevTools protocol (this Chromium reaches no push service, so the test stores
// the stand-in's subscription itself). The notification names the job; a tap brings the open app to
// the job; Allow answers the permission question, once.
import { spawn, type ChildProcess } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import { expect, test } from '@playwright/test';
import { goTo, jobColumn, literal, look, newEmail, signUp, sql } from '../support/parlevo';

let service: ChildProcess | undefined;
let push: { origin: string; control: string };

test.beforeAll(async () => {
    const { PUSH_SERVICE_SCRIPT: script, PUSH_SERVICE_DIR: dir } = process.env;
    if (!script || !dir) throw new Error('run.sh names the push service stand-in and its folder');
    service = spawn('node', [script, dir], { stdio: ['ignore', 'pipe', 'inherit'] });
    const [line] = (await once(createInterface({ input: service.stdout! }), 'line')) as [string];
    push = JSON.parse(line);
    sql(`insert into parlevo.extra_push_services (origin) values (${literal(push.origin)}) on conflict do nothing`);
});

test.afterAll(() => {
    service?.kill();
});

test('a pushed notice names the job, its tap opens the job, and its Allow answers once', async ({ page, context }) => {
    await context.grantPermissions(['notifications']);
    const email = newEmail('push');
    await signUp(page, email, 'push password 1');
    await goTo(page, 'Account');
    await expect(page.getByRole('switch', { name: 'Notifications on this device' })).toBeVisible();
    await expect(page.getByText('only to Parlevo added to the Home Screen')).toBeVisible();
    await look(page, 'account-notifications');
    await page.evaluate(() => navigator.serviceWorker.ready.then(() => undefined));

    // The stand-in's subscription, stored for the page's session as the switch would store it.
    const subscription = await (await fetch(`${push.control}/subscriptions`, { method: 'POST', body: '{}' })).json();
    const user = sql(`select id from auth.users where email = ${literal(email)}`);
    sql(`insert into public.push_subscriptions (user_id, endpoint, p256dh, auth, session_id)
         select ${literal(user)}, ${literal(subscription.endpoint)}, ${literal(subscription.keys.p256dh)},
                ${literal(subscription.keys.auth)}, id from auth.sessions
          where user_id = ${literal(user)} order by created_at desc limit 1`);
    const job = sql(`insert into public.jobs (user_id, transcript, status, ask)
                     values (${literal(user)}, 'Tidy the build folder', 'working',
                             '{"id": "ask-1", "tool": "Bash", "what": "Remove the build folder?"}')
                     returning id`);

    // notify, as the Mac calls it, with the person's session kept by the page.
    const token = await page.evaluate(
        () =>
            new Promise<string>((resolve, reject) => {
                const open = indexedDB.open('parlevo');
                open.onsuccess = () => {
                    const read = open.result.transaction('kv').objectStore('kv').get('parlevo-session');
                    read.onsuccess = () => resolve(JSON.parse(read.result as string).access_token as string);
                    read.onerror = () => reject(read.error);
                };
            }),
    );
    const config = await (await fetch(new URL('/config.json', page.url()))).json();
    const notify = await fetch(`${config.url}/functions/v1/notify`, {
        method: 'POST',
        headers: {
            apikey: config.publishableKey,
            Authorization: `Bearer ${token}`,
            'Content-Type': 'application/json',
        },
        body: JSON.stringify({ jobId: job }),
    });
    expect(notify.status).toBe(200);
    let payload = '';
    await expect
        .poll(async () => {
            const messages = await (await fetch(`${push.control}/messages`)).json();
            payload = messages.find((m: { endpoint: string }) => m.endpoint === subscription.endpoint)?.payload ?? '';
            return payload;
        })
        .not.toBe('');

    // The stand-in's decrypted message, delivered to the service worker as a push service would.
    const cdp = await context.newCDPSession(page);
    const registered = new Promise<string>((resolve) =>
        cdp.on('ServiceWorker.workerRegistrationUpdated', ({ registrations }) => {
            const ours = registrations.find((r: { isDeleted: boolean }) => !r.isDeleted);
            if (ours) resolve(ours.registrationId);
        }),
    );
    await cdp.send('ServiceWorker.enable');
    const origin = new URL(page.url()).origin;
    await cdp.send('ServiceWorker.deliverPushMessage', { origin, registrationId: await registered, data: payload });
    const shown = () =>
        page.evaluate(async () =>
            (await (await navigator.serviceWorker.ready).getNotifications()).map((n) => ({
                title: n.title,
                body: n.body,
                tag: n.tag,
                actions: (n as Notification & { actions?: { action: string }[] }).actions?.map((a) => a.action) ?? [],
            })),
        );
    await expect.poll(shown).toEqual([
        {
            title: 'Tidy the build folder',
            body: 'Claude asks: allow Bash — Remove the build folder?',
            tag: `job-${job}`,
            actions: ['allow', 'deny'],
        },
    ]);

    // A tap (as the browser dispatches it) brings the open app to the job; Allow answers, once.
    const worker = context.serviceWorkers()[0] ?? (await context.waitForEvent('serviceworker'));
    const tap = async (action: string) => {
        await cdp.send('ServiceWorker.deliverPushMessage', { origin, registrationId: await registered, data: payload });
        await expect.poll(async () => (await shown()).length).toBe(1);
        await worker.evaluate(async (chosen) => {
            const sw = self as unknown as ServiceWorkerGlobalScope;
            const [notification] = await sw.registration.getNotifications();
            sw.dispatchEvent(new NotificationEvent('notificationclick', { notification, action: chosen }));
        }, action);
    };
    await tap('');
    await expect(page).toHaveURL(new RegExp(`#/job/${job}$`));
    await expect(page.getByRole('heading', { level: 1, name: 'Tidy the build folder' })).toBeVisible();
    expect(jobColumn(job, 'ask_reply')).toBe('');

    await goTo(page, 'Account');
    await tap('allow');
    await expect.poll(() => jobColumn(job, 'ask_reply')).toBe('{"id": "ask-1", "allow": true, "always": false}');
    await tap('deny');
    // Already answered: the tap opens the job instead, and the answer stands.
    await expect(page).toHaveURL(new RegExp(`#/job/${job}$`));
    expect(jobColumn(job, 'ask_reply')).toBe('{"id": "ask-1", "allow": true, "always": false}');
});
