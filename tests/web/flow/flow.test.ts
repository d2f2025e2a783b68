// The whole flow as a person with only a browser meets it: the real Parlevo offscreen with the Claude
// stand-in (tests/e2e/flow/scenario.json) does the Mac's part; run.sh pairs it with the code the page
// shows. Each step leaves the state the next one needs, so they run in order in one test.
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test, type Page } from '@playwright/test';
import {
    dictate,
    exists,
    goTo,
    jobColumn,
    jobId,
    jobRow,
    look,
    openJob,
    signUp,
    waitFor,
    work,
} from '../support/parlevo';
import { notices, ServiceWorkerDriver, startPushService, subscribeAccount, type PushService } from '../support/push';

const email = 'flow@parlevo.test';
const macHome = () => process.env.PARLEVO_WEB_MAC_HOME!;
const slow = { timeout: 60_000 };

// The emails the Mail stand-in sent, oldest first.
function sentEmails(): { subject: string; body: string; to: string[] }[] {
    const outbox = join(macHome(), '.stand-ins', 'outbox');
    return readdirSync(outbox)
        .filter((name) => name.endsWith('-send.json'))
        .sort()
        .map((name) => JSON.parse(readFileSync(join(outbox, name), 'utf8')));
}

function macHasKey(): boolean {
    const defaults = join(process.env.PARLEVO_WEB_BUILD!, 'stand-ins', 'bin', 'defaults');
    try {
        execFileSync(defaults, ['read', 'uk.co.kestrune.parlevo', 'parlevo.mac.key'], {
            env: { ...process.env, HOME: macHome() },
            stdio: 'ignore',
        });
        return true;
    } catch {
        return false;
    }
}

async function dictateAtHome(page: Page, text: string) {
    await goTo(page, 'Jobs');
    await dictate(page, text);
}

let service: PushService;
test.beforeAll(async () => {
    service = await startPushService();
});
test.afterAll(() => {
    service?.process.kill();
});

test('a person with only a browser does the whole flow', async ({ page, context }) => {
    await test.step('sign up and add a send-from address', async () => {
        await signUp(page, email, 'whole flow password');
        await goTo(page, 'Addresses');
        await look(page, 'senders-empty');
        await page.getByRole('link', { name: 'Add an address' }).click();
        await page.getByLabel('Email address').fill(email);
        await page.getByLabel('Your name as it appears').fill('Flow');
        await look(page, 'sender-editor');
        await page.getByRole('button', { name: 'Save' }).click();
        await expect(page.getByRole('heading', { name: `Flow <${email}>` })).toBeVisible();
        await look(page, 'senders');
    });

    await test.step('add the Mac with the code the page shows', async () => {
        await goTo(page, 'Macs');
        await look(page, 'macs-empty');
        await page.getByRole('link', { name: 'Add a Mac' }).click();
        await expect(page.getByText('Waiting for your Mac')).toBeVisible();
        // The code is the line after the step that asks to type it.
        const code = page.getByText(/^[A-Z0-9-]{4,16}$/);
        await look(page, 'add-mac');
        writeFileSync(join(work(), 'pair-code'), (await code.innerText()).trim());
        await expect(page.getByText(/is paired\. Dictations from this phone now go to it\./)).toBeVisible(slow);
        await look(page, 'add-mac-paired');
        await waitFor("Parlevo's worker checking in", () => exists('mac-ready'), 90);
    });

    await test.step('dictate, and see the progress and the answer arrive without a reload', async () => {
        await dictateAtHome(page, 'What time is it?');
        const row = jobRow(page, 'What time is it?');
        await expect(row.getByText(/Looking at the clock|Reading the hour/)).toBeVisible(slow);
        await expect(row.getByText('It is noon.')).toBeVisible(slow);
        await expect(row.getByText('Answered')).toBeVisible();
        await look(page, 'home-answered');
    });

    await test.step('allow a permission question from its notification', async () => {
        await context.grantPermissions(['notifications']);
        const endpoint = await subscribeAccount(service, email);
        await dictateAtHome(page, 'Make a file, please');
        await expect(jobRow(page, 'Make a file, please').getByText('Your Mac asks for your OK')).toBeVisible(slow);
        await look(page, 'home-waiting');
        await openJob(page, 'Make a file, please');
        await expect(page.getByText('Claude wants to use Bash')).toBeVisible();
        await expect(page.getByText('touch hello.txt').first()).toBeVisible();
        await expect(page.getByRole('button', { name: 'Always allow' })).toBeVisible();
        await look(page, 'permission');
        // The Mac's question reaches the push service as a notice that names the job, and the
        // notification's Allow answers it.
        let notice: Record<string, unknown> | undefined;
        await expect
            .poll(async () => (notice = (await notices(service, endpoint)).find((n) => n.needs === 'permission')), slow)
            .toBeTruthy();
        expect(notice!.title).toBe('Make a file, please');
        expect(notice!.body).toMatch(/^Claude asks: allow Bash — /);
        const sw = await ServiceWorkerDriver.attach(page, context);
        await sw.deliver(notice!);
        await sw.tap('allow');
        await expect(page.getByText('I made hello.txt.')).toBeVisible(slow);
    });

    await test.step('deny a permission question on the page', async () => {
        await dictateAtHome(page, 'Make a file once more');
        await expect(jobRow(page, 'Make a file once more').getByText('Your Mac asks for your OK')).toBeVisible(slow);
        await openJob(page, 'Make a file once more');
        await page.getByRole('button', { name: 'Deny' }).click();
        await expect(page.getByText('I did not make the file.')).toBeVisible(slow);
        await expect(page.getByRole('button', { name: 'Deny' })).toHaveCount(0);
    });

    await test.step("pick an option of Claude's question", async () => {
        await dictateAtHome(page, 'Book the dentist');
        await expect(jobRow(page, 'Book the dentist').getByText('Claude asks you something')).toBeVisible(slow);
        await openJob(page, 'Book the dentist');
        await expect(page.getByRole('group', { name: 'Which day suits you?' })).toBeVisible();
        await look(page, 'question');
        await page.getByRole('radio', { name: /^Friday/ }).check();
        await page.getByRole('button', { name: 'Send answer' }).click();
        await expect(page.getByText('I asked the dentist for Friday.')).toBeVisible(slow);
    });

    await test.step('edit a held email and send it', async () => {
        await dictateAtHome(page, 'Email Kim now about the page');
        const id = await jobId('Email Kim now about the page');
        await expect(jobRow(page, 'Email Kim now about the page').getByText('The email waits for you')).toBeVisible(
            slow,
        );
        await openJob(page, 'Email Kim now about the page');
        const held = 'Held for you to check: kim@stranger.example is not in your Contacts or your sent mail.';
        const draft = page.getByRole('region', { name: 'The email' });
        await expect(draft.getByRole('status')).toHaveText(held);
        await look(page, 'draft');
        await draft.getByLabel('Subject').fill('Hello from the browser');
        await draft.getByLabel('Body').fill('Hi Kim,\n\nEdited on the phone.');
        await draft.getByRole('button', { name: 'Send', exact: true }).click();
        await expect.poll(() => jobColumn(id, 'status'), slow).toBe('sent');
        const sent = sentEmails().at(-1)!;
        expect([sent.subject, sent.to]).toEqual(['Hello from the browser', ['kim@stranger.example']]);
        expect(sent.body).toContain('Edited on the phone.');
    });

    await test.step("read the sent email's history", async () => {
        const history = page.getByRole('region', { name: 'History' });
        await expect(history.getByText('phone asked to send it')).toBeVisible(slow);
        await expect(history.getByText(/^Mac .*sent to /)).toBeVisible(slow);
        await look(page, 'job-history');
    });

    await test.step("take the Mac's key back: the Mac returns to pairing", async () => {
        await goTo(page, 'Macs');
        const mac = page.getByRole('listitem').filter({ hasText: /Online, checked in/ });
        await expect(mac).toHaveCount(1);
        await look(page, 'macs');
        await mac.getByRole('button', { name: 'Take back key' }).click();
        const confirm = page.getByRole('dialog');
        await expect(confirm).toBeVisible();
        await look(page, 'take-back-key');
        await confirm.getByRole('button', { name: 'Take back key' }).click();
        await expect(page.getByText(/: it returns to pairing\.$/)).toBeVisible();
        await expect(page.getByRole('button', { name: 'Take back key' })).toHaveCount(0);
        // The running Parlevo learns it from the refusal of its next write (its check-in, 30 s at most),
        // long before its hour-long token needs refreshing: it forgets its key and shows pairing's notice.
        await waitFor('Parlevo forgetting its key', () => !macHasKey(), 45);
        await waitFor(
            "the pairing screen's notice",
            () =>
                readFileSync(process.env.PARLEVO_WEB_MAC_LOG!, 'utf8').includes(
                    "back to pairing: This Mac's key no longer works",
                ),
            10,
        );
    });
});
