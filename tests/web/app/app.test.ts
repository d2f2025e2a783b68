// The web app against localbase alone: an account from sign-up to a forgotten password, job texts
// that hold markup, and the last jobs seen again offline.
import { expect, test } from '@playwright/test';
import {
    dictate,
    dictationBox,
    goTo,
    jobId,
    linkIn,
    literal,
    look,
    newEmail,
    newestMail,
    openJob,
    signIn,
    signUp,
    sql,
} from '../support/parlevo';

test('an account is made, and a forgotten password is reset through the mailed link', async ({ page }) => {
    const email = newEmail('reset');
    await page.goto('/');
    await look(page, 'sign-in');
    await page.getByRole('link', { name: 'Make an account' }).click();
    await expect(page.getByRole('heading', { name: 'Make a Parlevo account' })).toBeVisible();
    await look(page, 'sign-up');
    await signUp(page, email, 'first password 1');
    await look(page, 'home-empty');

    await goTo(page, 'Account');
    await look(page, 'account');
    await page.getByRole('button', { name: 'Sign out', exact: true }).click();
    await expect(page.getByRole('button', { name: 'Sign in' })).toBeVisible();

    await page.getByRole('link', { name: 'Forgot your password?' }).click();
    await expect(page.getByRole('heading', { name: 'Forgot your password?' })).toBeVisible();
    await page.getByLabel('Email').fill(email);
    await page.getByRole('button', { name: 'Send the link' }).click();
    await expect(page.getByRole('status')).toContainText('the link is on its way');
    await look(page, 'forgot-password');
    let mail: string | undefined;
    await expect.poll(() => (mail = newestMail(email)), { message: 'the recovery mail in the outbox' }).toBeTruthy();
    await page.goto(linkIn(mail!));
    await expect(page.getByLabel('New password')).toBeVisible();
    await look(page, 'new-password');
    await page.getByLabel('New password').fill('second password 2');
    await page.getByRole('button', { name: 'Save the new password' }).click();
    await expect(dictationBox(page)).toBeVisible();

    // The old password no longer signs in, and the page says so in words, not a code.
    await goTo(page, 'Account');
    await page.getByRole('button', { name: 'Sign out', exact: true }).click();
    await signIn(page, email, 'first password 1');
    const error = page.getByRole('alert');
    await expect(error).toHaveText(/\w+ \w+ \w+/);
    await expect(error).not.toHaveText(/\b(4\d\d|invalid_\w+|AuthApiError)\b/);
    await look(page, 'sign-in-refused');

    // The mailed link works once: used again, it brings the person to sign-in with a sentence.
    await page.goto(linkIn(mail!));
    await expect(page.getByRole('status').filter({ hasText: 'That link no longer works' })).toBeVisible();
    await expect(page).not.toHaveURL(/error/);
    await look(page, 'sign-in-link-spent');
    await signIn(page, email, 'second password 2');
    await expect(dictationBox(page)).toBeVisible();
});

test("a job's texts that hold markup show as text", async ({ page }) => {
    await signUp(page, newEmail('markup'), 'markup password 1');
    let ran = false;
    await page.exposeFunction('markupRan', () => (ran = true));
    const transcript = '<img src="x" onerror="markupRan()"><b>bold</b>';
    const answer = '<script>markupRan()</script><a href="https://example.com/">a link</a> &amp; more';
    await dictate(page, transcript);
    const id = await jobId(transcript);
    sql(`update public.jobs set status = 'answered', answer = ${literal(answer)}, finished_at = now()
         where id = ${literal(id)}`);

    await expect(page.getByText(answer, { exact: true })).toBeVisible();
    await openJob(page, transcript);
    await expect(page.getByText(answer, { exact: true })).toBeVisible();
    await look(page, 'job-answered');
    await expect(page.locator('main').locator('b, img, script, a[href^="https://example.com"]')).toHaveCount(0);
    expect(ran).toBe(false);
});

test('the jobs last seen show again offline, read-only', async ({ page, context }) => {
    await signUp(page, newEmail('offline'), 'offline password 1');
    await dictate(page, 'Remember the milk');
    await jobId('Remember the milk');
    await expect(page.getByRole('link', { name: 'Remember the milk' })).toBeVisible();
    // The service worker keeps the app's shell once it controls the page; the jobs are kept on the
    // device a moment after they change.
    await page.evaluate(() => navigator.serviceWorker.ready);
    await page.reload();
    await expect.poll(() => page.evaluate(() => navigator.serviceWorker.controller !== null)).toBe(true);
    await expect(page.getByRole('link', { name: 'Remember the milk' })).toBeVisible();
    await page.waitForTimeout(1000);

    // The network gone under an open page: Send keeps the words in the box and says why.
    await context.setOffline(true);
    await dictationBox(page).fill('Buy bread');
    await page.getByRole('button', { name: 'Send', exact: true }).click();
    await expect(page.getByRole('alert')).toHaveText(/^Offline: nothing was sent/);
    await expect(dictationBox(page)).toHaveValue('Buy bread');

    await page.reload();
    await expect(page.getByText("Offline: this phone has no network. What's shown is what it last saw.")).toBeVisible();
    await expect(page.getByRole('link', { name: 'Remember the milk' })).toBeVisible();
    // Read-only: nothing can be dictated to be sent later.
    await expect(dictationBox(page)).toHaveCount(0);
    await look(page, 'home-offline');
    await context.setOffline(false);
});
