// What the browser tests share: the backend run.sh started (its database and mail outbox), a look at
// each screen (axe and screenshots, light and dark) and the person's account steps.
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import AxeBuilder from '@axe-core/playwright';
import { expect, type Page } from '@playwright/test';

function setting(name: string): string {
    const value = process.env[name];
    if (!value) throw new Error(`${name} is not set: run the tests through tests/web/run.sh`);
    return value;
}

export const work = () => setting('PARLEVO_WEB_WORK');

// sql(QUERY): one query as the database's owner, past row-level security; unaligned rows.
export function sql(query: string): string {
    return execFileSync(
        'psql',
        ['-X', '-q', '-A', '-t', '-v', 'ON_ERROR_STOP=1', setting('PARLEVO_WEB_DB_URL'), '-c', query],
        {
            encoding: 'utf8',
        },
    ).trim();
}

// A quoted SQL literal, for the few values the tests write themselves.
export function literal(value: string): string {
    return `'${value.replaceAll("'", "''")}'`;
}

export function jobColumn(id: string, column: string): string {
    return sql(`select ${column} from public.jobs where id = ${literal(id)}`);
}

// A fresh address for each test, so that tests share the backend without sharing an account.
let accounts = 0;
export function newEmail(name: string): string {
    accounts += 1;
    return `${name}-${process.pid}-${accounts}@parlevo.test`;
}

// look(PAGE, NAME): the screen as it stands has no accessibility violation in light or dark, and its
// screenshots at the phone's size are kept as NAME-light.png and NAME-dark.png for people to look at.
export async function look(page: Page, name: string): Promise<void> {
    const shots = process.env.PARLEVO_WEB_SHOTS;
    for (const scheme of ['light', 'dark'] as const) {
        await page.emulateMedia({ colorScheme: scheme });
        // Let transitions of the colours settle before judging contrast.
        await page.waitForTimeout(150);
        // The app has no frames: axe runs in the page itself, without a page of its own for each run.
        const { violations } = await new AxeBuilder({ page }).setLegacyMode(true).analyze();
        const found = violations.map(
            (v) => `${v.id} (${v.impact}): ${v.help} at ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`,
        );
        expect(found, `axe on the ${name} screen, ${scheme}`).toEqual([]);
        if (shots) await page.screenshot({ path: join(shots, `${name}-${scheme}.png`), fullPage: true });
    }
    await page.emulateMedia({ colorScheme: 'light' });
}

// The newest mail the backend sent to TO, from the outbox: its text. Only `*.eml` files are whole
// messages; their names sort in the order they were written.
export function newestMail(to: string): string | undefined {
    const outbox = setting('PARLEVO_WEB_OUTBOX');
    return readdirSync(outbox)
        .filter((name) => name.endsWith('.eml'))
        .sort()
        .map((name) => readFileSync(join(outbox, name), 'utf8'))
        .filter((mail) => mail.split(/\r?\n/).includes(`To: ${to}`))
        .at(-1);
}

// The link a mail carries on a line of its own.
export function linkIn(mail: string): string {
    const link = mail.split(/\r?\n/).find((line) => /^https?:\/\/\S+$/.test(line.trim()));
    if (!link) throw new Error(`no link in the mail:\n${mail}`);
    return link.trim();
}

export const dictationBox = (page: Page) => page.getByRole('textbox', { name: 'Dictation' });

export async function signUp(page: Page, email: string, password: string): Promise<void> {
    await page.goto('/');
    await page.getByRole('link', { name: 'Make an account' }).click();
    // The sign-in form's own Email field stands until the screen has changed.
    await expect(page.getByRole('heading', { name: 'Make a Parlevo account' })).toBeVisible();
    await page.getByLabel('Email').fill(email);
    await page.getByLabel('Password', { exact: true }).fill(password);
    await page.getByRole('button', { name: 'Sign up' }).click();
    await expect(dictationBox(page)).toBeVisible();
}

export async function signIn(page: Page, email: string, password: string): Promise<void> {
    await page.getByLabel('Email').fill(email);
    await page.getByLabel('Password', { exact: true }).fill(password);
    await page.getByRole('button', { name: 'Sign in' }).click();
}

// A place of the main navigation: Jobs, Macs, Addresses or Account.
export async function goTo(page: Page, place: string): Promise<void> {
    await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: place }).click();
}

export async function dictate(page: Page, text: string): Promise<void> {
    await dictationBox(page).fill(text);
    await page.getByRole('button', { name: 'Send', exact: true }).click();
    await expect(dictationBox(page)).toHaveValue('');
}

// The job's row on the home screen, found by what was dictated.
export const jobRow = (page: Page, text: string) => page.getByRole('listitem').filter({ hasText: text }).first();

export async function openJob(page: Page, text: string): Promise<void> {
    await jobRow(page, text).getByRole('link', { name: text, exact: true }).click();
    await expect(page.getByRole('heading', { level: 1, name: text })).toBeVisible();
}

// The id of the newest job whose dictation is TEXT, once the backend holds it.
export async function jobId(text: string): Promise<string> {
    let id = '';
    await expect
        .poll(
            () =>
                (id = sql(
                    `select id from public.jobs where transcript = ${literal(text)} order by created_at desc limit 1`,
                )),
        )
        .not.toBe('');
    return id;
}

// waitFor(WHAT, CHECK, SECONDS): CHECK holds within SECONDS, polled.
export async function waitFor(what: string, check: () => boolean, seconds: number): Promise<void> {
    await expect.poll(check, { message: what, timeout: seconds * 1000, intervals: [200] }).toBe(true);
}

export const exists = (name: string) => existsSync(join(work(), name));
