// Web Push from `notify`: the person's subscriptions, stored through the backend, receive a notice in
// words for their job from the push-service stand-in's point of view (VAPID checked, message
// decrypted), after notify has answered; gone subscriptions are removed, foreign endpoints refused,
// and a subscription ends with the session that stored it.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import { after, before, describe, test } from 'node:test';
import { admin, closeAll, eventually, insertJob, newUser, pairMac, psql, signIn } from './support.mjs';

let service;
let push; // { origin, control }

before(async () => {
    const { PUSH_SERVICE_SCRIPT: script, PUSH_SERVICE_DIR: dir } = process.env;
    assert.ok(script && dir, 'run.sh names the push service stand-in and its folder');
    service = spawn('node', [script, dir], { stdio: ['ignore', 'pipe', 'inherit'] });
    const [line] = await once(createInterface({ input: service.stdout }), 'line');
    push = JSON.parse(line);
    psql(`insert into parlevo.extra_push_services (origin) values (:'origin') on conflict do nothing`, {
        origin: push.origin,
    });
});

after(async () => {
    await closeAll();
    service?.kill();
});

async function control(pathName, body) {
    const response = await fetch(
        push.control + pathName,
        body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) },
    );
    assert.equal(response.status, 200);
    return await response.json();
}

// A browser subscription handed out by the stand-in, stored by `who`'s session.
async function subscribe(who, answer = 201) {
    const subscription = await control('/subscriptions', { answer });
    const { error } = await who.client.rpc('save_push_subscription', {
        endpoint: subscription.endpoint,
        p256dh: subscription.keys.p256dh,
        auth_secret: subscription.keys.auth,
    });
    assert.ifError(error);
    return subscription;
}

const messagesFor = async (endpoint) => (await control('/messages')).filter((m) => m.endpoint === endpoint);
const stored = (endpoint) =>
    psql(`select user_id from public.push_subscriptions where endpoint = :'e'`, { e: endpoint });

describe('Web Push from notify', () => {
    test('the job\u2019s notice reaches its owner\u2019s subscriptions only, in words, with its urgency', async () => {
        const a = await newUser();
        const b = await newUser();
        const phone = await subscribe(a);
        const laptop = await subscribe(await signIn(a.email));
        const theirs = await subscribe(b);
        const mac = await pairMac(a.client);
        const job = await insertJob(a.client, { transcript: 'Remove the build folder of the website project' });
        const service_ = admin();

        const cases = [
            {
                change: { ask: { id: 'q1', tool: 'Bash', what: 'Remove the build folder?' } },
                body: 'Claude asks: allow Bash — Remove the build folder?',
                needs: 'permission',
                askId: 'q1',
                urgency: 'high',
                ttl: '3600',
            },
            {
                change: {
                    ask: { id: 'q2', questions: [{ question: 'Which day suits you for the dentist?', options: [] }] },
                },
                body: 'Which day suits you for the dentist?',
                needs: 'question',
                urgency: 'high',
            },
            {
                change: { ask: null, status: 'drafted', kind: 'email', draft_to: ['mallory@example.com'] },
                body: 'Held for you to check: an email to mallory@example.com',
                needs: 'draft',
                urgency: 'high',
            },
            { change: { status: 'sent' }, body: 'Sent to mallory@example.com', urgency: 'normal', ttl: '86400' },
            {
                change: { status: 'failed', error: 'Mail did not answer.' },
                body: 'Failed: Mail did not answer.',
                urgency: 'normal',
            },
        ];
        for (const [i, c] of cases.entries()) {
            const { error: changeError } = await service_.from('jobs').update(c.change).eq('id', job.id);
            assert.ifError(changeError);
            const { error } = await mac.client.functions.invoke('notify', { body: { jobId: job.id } });
            assert.ifError(error);
            for (const endpoint of [phone.endpoint, laptop.endpoint]) {
                const got = await eventually(async () => (await messagesFor(endpoint))[i], 10000, `notice ${i + 1}`);
                assert.equal(got.problem, undefined, `the stand-in took it: ${got.problem}`);
                const notice = JSON.parse(got.payload);
                assert.equal(notice.body, c.body);
                assert.equal(notice.jobId, job.id);
                assert.equal(notice.tag, `job-${job.id}`);
                assert.match(notice.title, /^Remove the build folder/);
                assert.equal(notice.needs, c.needs ?? null);
                if (c.askId) assert.equal(notice.askId, c.askId);
                assert.equal(got.urgency, c.urgency);
                if (c.ttl) assert.equal(got.ttl, c.ttl);
                assert.equal(got.vapid.aud, push.origin);
                assert.match(got.vapid.sub, /^(mailto|https):/);
            }
        }
        assert.deepEqual(await messagesFor(theirs.endpoint), [], 'another user\u2019s browser hears nothing');
        const delivered = psql(
            `select count(*) from public.push_subscriptions
                                 where endpoint in (:'a', :'b') and last_delivered_at is not null`,
            {
                a: phone.endpoint,
                b: laptop.endpoint,
            },
        );
        assert.deepEqual(delivered, ['2']);
    });

    test('a subscription the push service says is gone is removed; another failure changes nothing', async () => {
        const a = await newUser();
        const gone = await subscribe(a, 410);
        const failing = await subscribe(a, 500);
        const job = await insertJob(a.client, { transcript: 'What is on today' });
        await admin().from('jobs').update({ status: 'answered', answer: 'Nothing.' }).eq('id', job.id);
        const { error } = await a.client.functions.invoke('notify', { body: { jobId: job.id } });
        assert.ifError(error);
        await eventually(() => stored(gone.endpoint).length === 0, 10000, 'the gone subscription removed');
        await eventually(async () => (await messagesFor(failing.endpoint)).length === 1, 10000, 'the failing push');
        assert.equal(stored(failing.endpoint).length, 1);
    });

    test('notify has answered while the push service still holds its push', async () => {
        const a = await newUser();
        const held = await subscribe(a, 'never');
        const job = await insertJob(a.client, { transcript: 'Anything new' });
        await admin().from('jobs').update({ status: 'answered', answer: 'No.' }).eq('id', job.id);
        const { error } = await a.client.functions.invoke('notify', { body: { jobId: job.id } });
        assert.ifError(error);
        const [got] = await eventually(
            async () => {
                const m = await messagesFor(held.endpoint);
                return m.length ? m : null;
            },
            10000,
            'the held push',
        );
        // notify answered first: its push is still waiting on the stand-in, neither answered nor given up.
        assert.equal(got.held, true, 'the push is still outstanding after notify answered');
        await control('/release', {});
    });

    test('only a live session of the person stores a subscription, and only for a browser\u2019s push service', async () => {
        const a = await newUser();
        const keys = (await control('/subscriptions', {})).keys;
        const save = (who, endpoint, k = keys) =>
            who.rpc('save_push_subscription', { endpoint, p256dh: k.p256dh, auth_secret: k.auth });
        for (const endpoint of [
            'https://evil.example/push/1',
            'http://fcm.googleapis.com/fcm/send/x',
            `${push.origin.replace('https:', 'http:')}/push/1`,
            'https://fcm.googleapis.com.evil.example/x',
            'https://user@fcm.googleapis.com/x',
        ]) {
            const { error } = await save(a.client, endpoint);
            assert.ok(error, `${endpoint} is refused`);
            assert.equal(stored(endpoint).length, 0);
        }
        const { error: okError } = await save(a.client, 'https://fcm.googleapis.com/fcm/send/abc');
        assert.ifError(okError);
        const { error: badKeys } = await save(a.client, 'https://fcm.googleapis.com/fcm/send/def', {
            p256dh: 'x',
            auth: 'y',
        });
        assert.ok(badKeys, 'unreadable keys are refused');

        const mac = await pairMac(a.client);
        const { error: macError } = await save(mac.client, `${push.origin}/push/mac`);
        assert.ok(macError, 'a Mac\u2019s session stores no subscription');

        // The same endpoint stored by another user (a shared device) is theirs from then on.
        const b = await newUser();
        await save(b.client, 'https://fcm.googleapis.com/fcm/send/abc');
        assert.deepEqual(stored('https://fcm.googleapis.com/fcm/send/abc'), [b.id]);
        const read = await a.client.from('push_subscriptions').select('endpoint');
        assert.deepEqual(read.data, []);
    });

    test('a subscription ends with its session; without one notify is as before', async () => {
        const a = await newUser();
        const other = await signIn(a.email);
        const mine = await subscribe(a);
        const kept = await subscribe(other);
        const { error } = await a.client.auth.signOut({ scope: 'local' });
        assert.ifError(error);
        assert.equal(stored(mine.endpoint).length, 0, 'signing out ends it');
        assert.equal(stored(kept.endpoint).length, 1, 'another session\u2019s stays');
        await other.client.auth.signOut({ scope: 'global' });
        assert.equal(stored(kept.endpoint).length, 0, 'signing out everywhere ends every one');

        const c = await newUser();
        const phone = await signIn(c.email);
        const theirs = await subscribe(phone);
        const { error: changeError } = await c.client.auth.updateUser({ password: 'another horse battery staple' });
        assert.ifError(changeError);
        assert.equal(stored(theirs.endpoint).length, 0, 'a new password ends the other sessions\u2019 ones');

        const b = await newUser();
        const job = await insertJob(b.client, { transcript: 'Nothing to push' });
        const { data, error: notifyError } = await b.client.functions.invoke('notify', { body: { jobId: job.id } });
        assert.ifError(notifyError);
        assert.deepEqual(data, { ok: true });
        const rows = psql(`select count(*) from public.phone_notifications where job_id = :'j'`, { j: job.id });
        assert.deepEqual(rows, ['1']);
    });
});
