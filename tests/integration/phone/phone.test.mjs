// The phone stand-in as a newcomer and the whole-flow test use it: each command run as a program
// against the localbase that with-localbase started, checked through the service's own REST API.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';

const url = process.env.LOCALBASE_URL;
const serviceKey = process.env.LOCALBASE_SERVICE_KEY;
const phoneBin = process.env.PHONE_BIN;
assert.ok(url && serviceKey && phoneBin, 'run through with-localbase with PHONE_BIN set');

function phoneEnv(state) {
    return {
        ...process.env,
        PARLEVO_BACKEND_URL: url,
        PARLEVO_PUBLISHABLE_KEY: process.env.LOCALBASE_PUBLISHABLE_KEY,
        PHONE_STATE_DIR: state,
    };
}

// Runs one phone command; resolves with its exit code and output whatever the code.
function phone(state, ...args) {
    return new Promise((resolve) => {
        execFile(phoneBin, args, { env: phoneEnv(state), timeout: 60_000 }, (error, stdout, stderr) => {
            resolve({ code: error ? (error.code ?? 1) : 0, stdout, stderr });
        });
    });
}

async function ok(state, ...args) {
    const result = await phone(state, ...args);
    assert.equal(result.code, 0, `phone ${args.join(' ')} failed: ${result.stderr}`);
    return result.stdout.trim();
}

// The service's own view of a job, past row-level security.
async function rest(method, query, body) {
    const response = await fetch(`${url}/rest/v1/jobs?${query}`, {
        method,
        headers: {
            apikey: serviceKey,
            Authorization: `Bearer ${serviceKey}`,
            'Content-Type': 'application/json',
            Prefer: 'return=representation',
        },
        body: body ? JSON.stringify(body) : undefined,
    });
    const text = await response.text();
    assert.ok(response.ok, `${method} jobs: ${response.status} ${text}`);
    return JSON.parse(text);
}
const job = async (id) => (await rest('GET', `id=eq.${id}`))[0];
const setJob = (id, fields) => rest('PATCH', `id=eq.${id}`, fields);

async function signedUpPhone() {
    const state = fs.mkdtempSync(path.join(os.tmpdir(), 'phone-'));
    await ok(state, 'signup', `p-${process.pid}-${Date.now()}-${Math.random()}@example.test`, 'correct horse battery');
    return state;
}

// A `phone --json watch` running in the background, once it shows `shown` (the job as it stands), so
// that changes made after this reach it live. `lines()` gives what it printed; `exited` its code.
async function watching(state, args, shown) {
    const watcher = spawn(phoneBin, ['--json', 'watch', ...args], { env: phoneEnv(state) });
    let out = '';
    watcher.stdout.on('data', (chunk) => (out += chunk));
    watcher.stderr.on('data', (chunk) => (out += chunk));
    const exited = new Promise((resolve) => watcher.on('exit', resolve));
    for (let i = 0; i < 300 && !out.includes(shown); i++) await new Promise((r) => setTimeout(r, 50));
    return { exited, output: () => out, lines: () => out.trim().split('\n').map((line) => JSON.parse(line)) };
}

describe('phone stand-in', () => {
    test('keeps its session to the user alone, pairs and dictates', async () => {
        const state = await signedUpPhone();
        assert.equal(fs.statSync(path.join(state, 'session.json')).mode & 0o777, 0o600);

        assert.match(await ok(state, 'pair'), /^Pairing code: [A-Z0-9]{4}-[A-Z0-9]{4} \(valid until \d\d:\d\d:\d\d\)$/);
        const first = await ok(state, 'dictate', 'What time is it?');
        const second = await ok(state, 'dictate', 'And in Tokyo?', '--follows', first);
        assert.deepEqual(
            { status: (await job(first)).status, transcript: (await job(first)).transcript },
            { status: 'queued', transcript: 'What time is it?' });
        assert.equal((await job(second)).follows, first);
        assert.equal(await ok(state, 'sender', 'me@example.test', 'Me'), 'Added me@example.test as a send-from address.');
        assert.equal(await ok(state, 'sender', 'ME@example.test', 'Me'), 'ME@example.test is a send-from address already.');
        const table = await ok(state, 'jobs');
        assert.ok(table.indexOf(second) < table.indexOf(first), 'newest first');

        const other = fs.mkdtempSync(path.join(os.tmpdir(), 'phone-'));
        const refused = await phone(other, 'dictate', 'Hello');
        assert.equal(refused.code, 1);
        assert.match(refused.stderr, /Not signed in/);
    });

    test('answers an open question and moves a held draft only while it is held', async () => {
        const state = await signedUpPhone();
        const id = await ok(state, 'dictate', 'Text Sam that I am late');

        assert.match((await phone(state, 'answer', id, 'allow')).stderr, /no open question/);
        await setJob(id, { status: 'working', ask: { id: 'q-1', tool: 'Bash', what: 'Run ls', can_always: false } });
        assert.match((await phone(state, 'answer', id, 'always')).stderr, /cannot be allowed for always/);
        await ok(state, 'answer', id, 'allow');
        assert.deepEqual((await job(id)).ask_reply, { id: 'q-1', allow: true, always: false });

        await setJob(id, { status: 'drafted', kind: 'text', ask: null, ask_reply: null, draft_to: ['+447700900123'], draft_body: 'Late' });
        assert.match((await phone(state, 'draft', id)).stderr, /Only an email/);
        await ok(state, 'send', id);
        assert.equal((await job(id)).status, 'send_requested');
        const again = await phone(state, 'send', id);
        assert.equal(again.code, 1);
        assert.match(again.stderr, /is send_requested, not a draft/);
    });

    test("answers Claude's own questions with labels, own words or a refusal, and lists them", async () => {
        const state = await signedUpPhone();
        const id = await ok(state, 'dictate', 'Book the dentist');
        const day = { question: 'Which day?', header: 'Day', multi_select: false,
            options: [{ label: 'Monday', description: 'Morning' }, { label: 'Friday', description: '' }] };
        const rooms = { question: 'Which rooms?', header: 'Rooms', multi_select: true,
            options: [{ label: 'Kitchen', description: '' }, { label: 'Hall', description: '' }] };
        await setJob(id, { status: 'working',
            ask: { id: 'q-2', tool: 'AskUserQuestion', what: 'Which day?', detail: 'Monday / Friday', can_always: false,
                questions: [day, rooms] } });

        const listed = JSON.parse(await ok(state, '--json', 'jobs'));
        assert.deepEqual(listed.ask.questions, [day, rooms]);
        assert.match(await ok(state, 'jobs'), /Day: Which day\?\n +1\. Monday — Morning\n +2\. Friday\n +Rooms: Which rooms\? \(one or more\)/);

        assert.match((await phone(state, 'answer', id, '--choose', 'Friday')).stderr, /has 2 parts/);
        assert.match((await phone(state, 'answer', id, '--choose', 'Sunday', '--choose', 'Hall')).stderr,
            /"Sunday" is not an option of "Which day\?": choose from Monday, Friday/);
        assert.match((await phone(state, 'answer', id, '--choose', 'Monday, Friday', '--choose', 'Hall')).stderr,
            /not an option/, 'one label only where one may be picked');
        await ok(state, 'answer', id, '--choose', 'Friday', '--choose', 'Hall, Kitchen');
        assert.deepEqual((await job(id)).ask_reply,
            { id: 'q-2', allow: true, answers: { 'Which day?': 'Friday', 'Which rooms?': 'Hall, Kitchen' } });
        await ok(state, 'answer', id, '--other', '  Tuesday after four ', '--choose', 'Kitchen');
        assert.deepEqual((await job(id)).ask_reply.answers, { 'Which day?': 'Tuesday after four', 'Which rooms?': 'Kitchen' });
        await ok(state, 'answer', id, 'deny');
        assert.deepEqual((await job(id)).ask_reply, { id: 'q-2', allow: false, always: false });
    });

    test('lists the paired Macs and takes a key back, one or all', async () => {
        const state = await signedUpPhone();
        assert.equal(await ok(state, 'macs'), 'No Mac holds a key to this account.');
        const pair = async () => {
            const code = JSON.parse(await ok(state, '--json', 'pair')).code;
            const response = await fetch(`${url}/functions/v1/pair-finish`, {
                method: 'POST',
                headers: { apikey: process.env.LOCALBASE_PUBLISHABLE_KEY, 'Content-Type': 'application/json' },
                body: JSON.stringify({ code, install: crypto.randomUUID() }),
            });
            assert.equal(response.status, 200);
        };
        await pair();
        await pair();
        const macs = (await ok(state, '--json', 'macs')).split('\n').map((line) => JSON.parse(line));
        assert.equal(macs.length, 2);
        assert.match(await ok(state, 'macs'), new RegExp(`^${macs[0].id}  offline  \\(name not known yet\\)`));

        assert.equal(await ok(state, 'forget-mac', macs[0].id), 'Took back 1 Mac key; that Mac returns to pairing.');
        const gone = await phone(state, 'forget-mac', macs[0].id);
        assert.equal(gone.code, 1);
        assert.match(gone.stderr, /No Mac with the key/);
        assert.equal(await ok(state, 'forget-mac'), 'Took back 1 Mac key; that Mac returns to pairing.');
        assert.equal(await ok(state, 'macs'), 'No Mac holds a key to this account.');
    });

    test('watch follows a job live until the status asked for', async () => {
        const state = await signedUpPhone();
        const id = await ok(state, 'dictate', 'What time is it?');
        const watcher = await watching(state, [id, '--until', 'final', '--timeout', '30'], '"queued"');
        await setJob(id, { status: 'working', progress: 'Reading the clock' });
        await setJob(id, { status: 'answered', kind: 'answer', answer: 'It is noon.', progress: null });
        assert.equal(await watcher.exited, 0, watcher.output());
        const [joined, ...changes] = watcher.lines();
        assert.deepEqual(joined, { watching: id }, 'it says when it follows the job live');
        const seen = changes.map((line) => line.job);
        assert.deepEqual(seen.map((row) => row.status), ['queued', 'working', 'answered']);
        assert.equal(seen.at(-1).answer, 'It is noon.');
    });

    test("history tells who did what, and watch --history shows it as it is made", async () => {
        const state = await signedUpPhone();
        const id = await ok(state, 'dictate', 'Clean up the build');
        const watcher = await watching(state, [id, '--history', '--until', 'answered', '--timeout', '30'], '"dictated"');

        const ask = { id: 'q-1', tool: 'Bash', what: 'Remove the build folder', detail: 'rm -rf ./build', can_always: true };
        await setJob(id, { status: 'working', ask });
        await ok(state, 'answer', id, 'allow');
        await setJob(id, { status: 'answered', ask: null, ask_reply: null, answer: 'Done.' });
        assert.equal(await watcher.exited, 0, watcher.output());
        const [joined, ...events] = watcher.lines();
        assert.deepEqual(joined, { watching: id });
        assert.deepEqual(events.map(({ event }) => [event.kind, event.detail.to ?? event.detail.tool ?? null]), [
            ['dictated', null],
            ['status', 'working'],
            ['asked', 'Bash'],
            ['answered', null],
            ['status', 'answered'],
        ]);

        const lines = (await ok(state, 'history', id)).split('\n');
        const expected = [
            'phone dictated “Clean up the build”',
            'the backend started on it',
            'the backend asked to use Bash — Remove the build folder: rm -rf ./build',
            'phone allowed Bash — Remove the build folder',
            'the backend answered',
        ];
        assert.deepEqual(lines.map((line) => line.replace(/^\d\d:\d\d:\d\d /, '')), expected);
        assert.ok(lines.every((line) => /^\d\d:\d\d:\d\d /.test(line)), 'each line starts with its time');
        const rows = (await ok(state, '--json', 'history', id)).split('\n').map((line) => JSON.parse(line));
        assert.deepEqual(rows.map((row) => row.id), events.map(({ event }) => event.id));
    });
});
