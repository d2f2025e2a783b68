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

    test('watch follows a job live until the status asked for', async () => {
        const state = await signedUpPhone();
        const id = await ok(state, 'dictate', 'What time is it?');
        const watcher = spawn(phoneBin, ['watch', id, '--until', 'final', '--timeout', '30', '--json'], {
            env: phoneEnv(state),
        });
        let out = '';
        watcher.stdout.on('data', (chunk) => (out += chunk));
        watcher.stderr.on('data', (chunk) => (out += chunk));
        const exited = new Promise((resolve) => watcher.on('exit', resolve));

        // Wait until it shows the job as it stands, so the changes below reach it live.
        for (let i = 0; i < 300 && !out.includes('"queued"'); i++) await new Promise((r) => setTimeout(r, 50));
        await setJob(id, { status: 'working', progress: 'Reading the clock' });
        await setJob(id, { status: 'answered', kind: 'answer', answer: 'It is noon.', progress: null });
        assert.equal(await exited, 0, out);
        const [joined, ...changes] = out.trim().split('\n').map((line) => JSON.parse(line));
        assert.deepEqual(joined, { watching: id }, 'it says when it follows the job live');
        const seen = changes.map((line) => line.job);
        assert.deepEqual(seen.map((row) => row.status), ['queued', 'working', 'answered']);
        assert.equal(seen.at(-1).answer, 'It is noon.');
    });
});
