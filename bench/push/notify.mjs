// Times notify for two people, one with three push subscriptions and one with none; prints the
// medians. Run by bench/push/run.
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import { randomUUID } from 'node:crypto';

const url = process.env.LOCALBASE_URL;
const key = process.env.LOCALBASE_PUBLISHABLE_KEY;
const calls = Number(process.argv[2] ?? 60);

async function call(path, token, body, method = 'POST') {
    const response = await fetch(url + path, {
        method,
        headers: {
            apikey: key,
            Authorization: `Bearer ${token ?? key}`,
            'Content-Type': 'application/json',
            Prefer: 'return=representation',
        },
        body: JSON.stringify(body),
    });
    const text = await response.text();
    if (!response.ok) throw new Error(`${path} answered ${response.status}: ${text}`);
    return text ? JSON.parse(text) : null;
}

async function person() {
    const session = await call('/auth/v1/signup', null, {
        email: `b-${randomUUID()}@example.test`,
        password: 'bench password 1',
    });
    const token = session.access_token;
    const [job] = await call('/rest/v1/jobs', token, {
        transcript: 'Tell Sam I am late',
        status: 'answered',
        answer: 'Done.',
    });
    return { token, job: job.id };
}

const service = spawn('node', [process.env.PUSH_SERVICE_SCRIPT, process.env.PUSH_SERVICE_DIR], {
    stdio: ['ignore', 'pipe', 'inherit'],
});
const [line] = await once(createInterface({ input: service.stdout }), 'line');
const push = JSON.parse(line);
execFileSync('psql', [
    process.env.LOCALBASE_DB_URL,
    '-X',
    '-q',
    '-c',
    `insert into parlevo.extra_push_services (origin) values ('${push.origin}')`,
]);

const none = await person();
const three = await person();
for (let i = 0; i < 3; ++i) {
    const s = await (await fetch(`${push.control}/subscriptions`, { method: 'POST', body: '{}' })).json();
    await call('/rest/v1/rpc/save_push_subscription', three.token, {
        endpoint: s.endpoint,
        p256dh: s.keys.p256dh,
        auth_secret: s.keys.auth,
    });
}

async function timed(who) {
    const start = performance.now();
    await call('/functions/v1/notify', who.token, { jobId: who.job });
    return performance.now() - start;
}
// Warm both paths (the delivering runtime starts at the first notice), then measure.
for (let i = 0; i < 5; ++i) (await timed(three), await timed(none));
await new Promise((r) => setTimeout(r, 2000));
// One block each, so that the pushes one call sends after its reply fall on the calls of its own
// block, as they would for a person whose Mac calls notify again and again.
const times = { none: [], three: [] };
for (let i = 0; i < calls; ++i) times.none.push(await timed(none));
await new Promise((r) => setTimeout(r, 2000));
for (let i = 0; i < calls; ++i) times.three.push(await timed(three));
// The pushes go out after the replies: give the last ones a moment before counting them.
await new Promise((r) => setTimeout(r, 5000));
const median = (list) => list.sort((a, b) => a - b)[Math.floor(list.length / 2)];
const delivered = (await (await fetch(`${push.control}/messages`)).json()).filter((m) => m.payload).length;
console.log(`notify, no subscription:     median ${median(times.none).toFixed(1)} ms`);
console.log(`notify, three subscriptions: median ${median(times.three).toFixed(1)} ms`);
console.log(
    `difference: ${(median(times.three) - median(times.none)).toFixed(1)} ms; pushes decrypted by the stand-in: ${delivered} of ${3 * (calls + 5)}`,
);
service.kill();
