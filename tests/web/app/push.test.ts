// Notifications: a push from the backend's notify reaches the push-service stand-in, and its message,
// delivered to the service worker, shows a notification that names the job; a tap brings the open
// app to the job; Allow answers the permission question, once.
import { expect, test } from '@playwright/test';
import { goTo, jobColumn, literal, look, newEmail, signUp, sql } from '../support/parlevo';
import { notices, ServiceWorkerDriver, startPushService, subscribeAccount, type PushService } from '../support/push';

let service: PushService;
test.beforeAll(async () => {
    service = await startPushService();
});
test.afterAll(() => {
    service?.process.kill();
});

// The person's access token, from the store the page keeps its session in.
function accessToken(): Promise<string> {
    return new Promise((resolve, reject) => {
        const open = indexedDB.open('parlevo');
        open.onsuccess = () => {
            const read = open.result.transaction('kv').objectStore('kv').get('parlevo-session');
            read.onsuccess = () => resolve(JSON.parse(read.result as string).access_token as string);
            read.onerror = () => reject(read.error);
        };
    });
}

test('a pushed notice names the job, its tap opens the job, and its Allow answers once', async ({ page, context }) => {
    await context.grantPermissions(['notifications']);
    const email = newEmail('push');
    await signUp(page, email, 'push password 1');
    await goTo(page, 'Account');
    await expect(page.getByRole('switch', { name: 'Notifications on this device' })).toBeVisible();
    await expect(page.getByText('only to Parlevo added to the Home Screen')).toBeVisible();
    await look(page, 'account-notifications');

    const endpoint = await subscribeAccount(service, email);
    const user = sql(`select id from auth.users where email = ${literal(email)}`);
    const job = sql(`insert into public.jobs (user_id, transcript, status, ask)
                     values (${literal(user)}, 'Tidy the build folder', 'working',
                             '{"id": "ask-1", "tool": "Bash", "what": "Remove the build folder?"}')
                     returning id`);
    // notify, as the Mac calls it, with the person's session.
    const config = await (await fetch(new URL('/config.json', page.url()))).json();
    const notify = await fetch(`${config.url}/functions/v1/notify`, {
        method: 'POST',
        headers: {
            apikey: config.publishableKey,
            Authorization: `Bearer ${await page.evaluate(accessToken)}`,
            'Content-Type': 'application/json',
        },
        body: JSON.stringify({ jobId: job }),
    });
    expect(notify.status).toBe(200);
    let notice: Record<string, unknown> | undefined;
    await expect.poll(async () => (notice = (await notices(service, endpoint))[0])).toBeTruthy();

    const sw = await ServiceWorkerDriver.attach(page, context);
    await sw.deliver(notice!);
    await expect
        .poll(() => sw.shown())
        .toEqual([
            {
                title: 'Tidy the build folder',
                body: 'Claude asks: allow Bash — Remove the build folder?',
                tag: `job-${job}`,
                actions: ['allow', 'deny'],
            },
        ]);
    await sw.tap();
    await expect(page).toHaveURL(new RegExp(`#/job/${job}$`));
    await expect(page.getByRole('heading', { level: 1, name: 'Tidy the build folder' })).toBeVisible();
    expect(jobColumn(job, 'ask_reply')).toBe('');

    const allowed = '{"id": "ask-1", "allow": true, "always": false}';
    await goTo(page, 'Account');
    await sw.deliver(notice!);
    await sw.tap('allow');
    await expect.poll(() => jobColumn(job, 'ask_reply')).toBe(allowed);
    // Already answered: Deny opens the job instead, and the answer stands.
    await sw.deliver(notice!);
    await sw.tap('deny');
    await expect(page).toHaveURL(new RegExp(`#/job/${job}$`));
    expect(jobColumn(job, 'ask_reply')).toBe(allowed);
});
