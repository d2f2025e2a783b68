// The web app's figures, on the home screen of an account holding 50 jobs, in Debian's chromium:
//   Lighthouse (mobile preset): Performance, Accessibility, Best Practices (the median of 3 runs)
//   the JavaScript the page loads at first, gzipped, in all (the service worker not counted)
//   send      Send tapped until the job shows as the backend stored it (the app shows no row before)
//   answer    the Mac's answer written to the job until the page shows it
// Started by bench/phone/run, which passes the backend in PARLEVO_WEB_URL and PARLEVO_WEB_DB_URL.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import lighthouse from 'lighthouse';
import { chromium } from 'playwright-core';

const url = process.env.PARLEVO_WEB_URL;
const dbUrl = process.env.PARLEVO_WEB_DB_URL;
const dist = process.env.PARLEVO_WEB_DIST;
const rounds = Number(process.env.PARLEVO_BENCH_ROUNDS ?? 20);
const lighthouseRuns = Number(process.env.PARLEVO_BENCH_LIGHTHOUSE_RUNS ?? 3);

const sql = (query) =>
    execFileSync('psql', ['-X', '-q', '-A', '-t', '-v', 'ON_ERROR_STOP=1', dbUrl, '-c', query], {
        encoding: 'utf8',
    }).trim();

function median(values) {
    const sorted = [...values].sort((a, b) => a - b);
    const middle = sorted.length >> 1;
    return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

const freePort = () =>
    new Promise((resolve, reject) => {
        const server = createServer().listen(0, '127.0.0.1', () => {
            const { port } = server.address();
            server.close(() => resolve(port));
        });
        server.on('error', reject);
    });

// The gzipped size of one file the page loaded: the .gz the build made beside it, else gzip's own.
function gzipped(path) {
    const file = join(dist, decodeURIComponent(path));
    if (existsSync(`${file}.gz`)) return readFileSync(`${file}.gz`).length;
    return gzipSync(readFileSync(file), { level: 9 }).length;
}

const port = await freePort();
const profile = mkdtempSync(join(tmpdir(), 'parlevo-bench-phone-'));
// One browser profile for the signed-in page and Lighthouse, which reaches it through the debugging
// port: the session lives in the page's IndexedDB, which Lighthouse is told to keep.
const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.PARLEVO_CHROMIUM ?? '/usr/bin/chromium',
    args: [`--remote-debugging-port=${port}`],
    viewport: { width: 390, height: 844 },
});
try {
    const page = context.pages()[0] ?? (await context.newPage());
    const email = `bench-${process.pid}@parlevo.test`;
    await page.goto(url);
    await page.getByRole('link', { name: 'Make an account' }).click();
    await page.getByLabel('Email').fill(email);
    await page.getByLabel('Password', { exact: true }).fill('bench phone password');
    await page.getByRole('button', { name: 'Sign up' }).click();
    const box = page.getByRole('textbox', { name: 'Dictation' });
    await box.waitFor();

    const user = sql(`select id from auth.users where email = '${email}'`);
    sql(`insert into public.jobs (user_id, transcript, status, answer, created_at, finished_at)
         select '${user}', 'What is on my calendar on day ' || n || '?', 'answered',
                'On day ' || n || ' you have a meeting at ten and lunch with Sam at one.',
                now() - n * interval '1 hour', now() - n * interval '1 hour' + interval '20 seconds'
         from generate_series(1, 50) n`);

    // The first load, signed in, with the 50 jobs: every script the page asked for.
    const scripts = new Set();
    page.on('request', (request) => {
        if (request.resourceType() === 'script') scripts.add(new URL(request.url()).pathname);
    });
    await page.reload({ waitUntil: 'networkidle' });
    await page.getByText('What is on my calendar on day 1?', { exact: true }).waitFor();
    const javascript = [...scripts].reduce((sum, path) => sum + gzipped(path), 0);

    // Lighthouse first, on exactly the 50 jobs, in a tab of its own; several runs, since the simulated
    // slow phone scales whatever else the machine is doing. The run of median Performance is reported.
    const results = [];
    for (let i = 0; i < lighthouseRuns; i++) {
        const run = await lighthouse(
            url,
            {
                port,
                output: 'json',
                logLevel: 'error',
                onlyCategories: ['performance', 'accessibility', 'best-practices'],
                disableStorageReset: true,
            },
            undefined,
        );
        if (run.lhr.runtimeError) throw new Error(`Lighthouse: ${run.lhr.runtimeError.message}`);
        results.push(run);
    }
    const performances = results.map((r) => Math.round(r.lhr.categories.performance.score * 100));
    results.sort((a, b) => a.lhr.categories.performance.score - b.lhr.categories.performance.score);
    const result = results[(results.length - 1) >> 1];
    // send: the click and the row's appearance timed in the page.
    const sends = [];
    for (let i = 1; i <= rounds; i++) {
        const text = `Bench dictation ${i}`;
        await box.fill(text);
        sends.push(
            await page.evaluate((text) => {
                const send = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Send');
                return new Promise((resolve) => {
                    const start = performance.now();
                    const seen = () =>
                        [...document.querySelectorAll('main li')].some((li) => li.textContent.includes(text));
                    new MutationObserver((_, observer) => {
                        if (!seen()) return;
                        observer.disconnect();
                        resolve(performance.now() - start);
                    }).observe(document.body, {
                        subtree: true,
                        childList: true,
                        characterData: true,
                    });
                    send.click();
                });
            }, text),
        );
    }

    // answer: the database's clock at the write, the page's clock when it shows (the same machine).
    const answers = [];
    for (let i = 1; i <= rounds; i++) {
        const text = `The answer to bench dictation ${i}.`;
        const shown = page.evaluate(
            (text) =>
                new Promise((resolve) => {
                    new MutationObserver((_, observer) => {
                        if (!document.body.textContent.includes(text)) return;
                        observer.disconnect();
                        resolve(Date.now());
                    }).observe(document.body, {
                        subtree: true,
                        childList: true,
                        characterData: true,
                    });
                }),
            text,
        );
        // Let the observer be in place before the write.
        await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
        const written = Number(
            sql(`update public.jobs set status = 'answered', answer = '${text}', finished_at = now()
                 where user_id = '${user}' and transcript = 'Bench dictation ${i}'
                 returning round(extract(epoch from clock_timestamp()) * 1000)`),
        );
        answers.push((await shown) - written);
    }

    const lhr = result.lhr;
    // The whole report, for a closer look: BUILD/web/lighthouse.json.
    if (process.env.PARLEVO_WEB_REPORT) writeFileSync(process.env.PARLEVO_WEB_REPORT, result.report);
    const score = (id) => Math.round(lhr.categories[id].score * 100);
    const missed = Object.values(lhr.audits)
        .filter(
            (a) =>
                a.score !== null &&
                a.score < 1 &&
                a.scoreDisplayMode !== 'informative' &&
                a.scoreDisplayMode !== 'manual',
        )
        .filter((a) =>
            ['accessibility', 'best-practices'].some((c) => lhr.categories[c].auditRefs.some((r) => r.id === a.id)),
        )
        .map((a) => `${a.id} (${a.title})`);

    console.log(
        `Lighthouse ${lhr.lighthouseVersion} on ${lhr.environment.hostUserAgent.match(/Chrome\/[\d.]+/)?.[0]}, mobile preset`,
    );
    console.log(`  Performance     ${score('performance')} (runs: ${performances.join(', ')})`);
    console.log(`  Accessibility   ${score('accessibility')}`);
    console.log(`  Best Practices  ${score('best-practices')}`);
    if (missed.length) console.log(`  not passed: ${missed.join(', ')}`);
    const metric = (id) => lhr.audits[id]?.displayValue;
    console.log(
        `  FCP ${metric('first-contentful-paint')}, LCP ${metric('largest-contentful-paint')}, TBT ${metric('total-blocking-time')}, CLS ${metric('cumulative-layout-shift')}`,
    );
    // Audits this Lighthouse could not run on this Chromium, and whether any of them weighs in a score
    // (then that score is not to be trusted).
    const weight = (id) =>
        Object.values(lhr.categories).reduce((sum, c) => sum + (c.auditRefs.find((r) => r.id === id)?.weight ?? 0), 0);
    const errored = Object.values(lhr.audits).filter((a) => a.scoreDisplayMode === 'error');
    if (errored.length) {
        const weighs = errored.reduce((sum, a) => sum + weight(a.id), 0);
        console.log(`  could not run (weight in the scores: ${weighs}): ${errored.map((a) => a.id).join(', ')}`);
        console.log(`    first error: ${errored[0].errorMessage}`);
    }
    console.log(`JavaScript on first load: ${(javascript / 1024).toFixed(1)} KB gzipped in ${scripts.size} files`);
    console.log(
        `send    median ${median(sends).toFixed(0)} ms (of ${rounds}; slowest ${Math.max(...sends).toFixed(0)} ms)`,
    );
    console.log(
        `answer  median ${median(answers).toFixed(0)} ms (of ${rounds}; slowest ${Math.max(...answers).toFixed(0)} ms)`,
    );
} finally {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
}
