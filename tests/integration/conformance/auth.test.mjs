// Auth: the sign-ins, refreshes, one-time tokens and sign-outs the phone and the Mac use.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { after, describe, test } from 'node:test';
import { admin, client, closeAll, newUser, password, publishableKey, secretKey, signIn, url } from './support.mjs';

after(closeAll);

const decode = (jwt) => JSON.parse(Buffer.from(jwt.split('.')[1], 'base64url'));

describe('auth', () => {
    test('sign-up confirms at once and signs in', async () => {
        const c = client();
        const events = [];
        c.auth.onAuthStateChange((event, session) => events.push([event, session?.user?.id]));
        const email = `u-${randomUUID()}@example.test`;
        const { data, error } = await c.auth.signUp({ email, password });
        assert.ifError(error);
        assert.equal(data.user.email, email);
        assert.equal(data.session.token_type, 'bearer');
        assert.equal(typeof data.session.refresh_token, 'string');
        const claims = decode(data.session.access_token);
        assert.equal(claims.sub, data.user.id);
        assert.equal(claims.role, 'authenticated');
        assert.equal(claims.aud, 'authenticated');
        assert.equal(typeof claims.session_id, 'string');
        assert.equal(data.session.expires_at, claims.exp);
        assert.ok(events.some(([e, id]) => e === 'SIGNED_IN' && id === data.user.id), JSON.stringify(events));

        const again = await client().auth.signUp({ email, password });
        assert.equal(again.error?.status, 422);
        assert.equal(again.error?.code, 'user_already_exists');
    });

    test('password sign-in, and the wrong password refused', async () => {
        const a = await newUser();
        const { session } = await signIn(a.email);
        assert.equal(decode(session.access_token).sub, a.id);
        const { data, error } = await client().auth.signInWithPassword({ email: a.email, password: 'wrong' });
        assert.equal(data.session, null);
        assert.equal(error.status, 400);
        assert.equal(error.code, 'invalid_credentials');
    });

    test('refresh issues new tokens for the same session; the old refresh token is then spent', async () => {
        const a = await newUser();
        const before = a.session;
        const events = [];
        a.client.auth.onAuthStateChange((event) => events.push(event));
        const { data, error } = await a.client.auth.refreshSession();
        assert.ifError(error);
        assert.notEqual(data.session.refresh_token, before.refresh_token);
        assert.equal(decode(data.session.access_token).session_id, decode(before.access_token).session_id);
        assert.ok(events.includes('TOKEN_REFRESHED'), JSON.stringify(events));
        const { data: user, error: userError } = await a.client.auth.getUser();
        assert.ifError(userError);
        assert.equal(user.user.id, a.id);

        // The parent of the active token answers with the active token (a client that lost the reply).
        const replay = await client().auth.refreshSession({ refresh_token: before.refresh_token });
        assert.ifError(replay.error);
        assert.equal(replay.data.session.refresh_token, data.session.refresh_token);

        const unknown = await client().auth.refreshSession({ refresh_token: 'nosuchtoken1' });
        assert.equal(unknown.error?.status, 400);
        assert.equal(unknown.error?.code, 'refresh_token_not_found');
    });

    test('a magic-link token hash from generate_link signs in once', async () => {
        const a = await newUser();
        for (const key of [undefined, secretKey]) {
            const service = key ? client(key) : admin();
            const { data, error } = await service.auth.admin.generateLink({ type: 'magiclink', email: a.email });
            assert.ifError(error);
            const hash = data.properties.hashed_token;
            assert.match(hash, /^[0-9a-f]{56}$/);
            assert.equal(data.properties.verification_type, 'magiclink');
            assert.equal(data.user.id, a.id);

            const mac = client();
            const verified = await mac.auth.verifyOtp({ type: 'magiclink', token_hash: hash });
            assert.ifError(verified.error);
            assert.equal(verified.data.session.user.id, a.id);
            assert.equal(verified.data.session.user.email, a.email);

            const reused = await client().auth.verifyOtp({ type: 'magiclink', token_hash: hash });
            assert.equal(reused.error?.status, 403);
            assert.equal(reused.error?.code, 'otp_expired');
        }
        const refused = await client().auth.admin.generateLink({ type: 'magiclink', email: a.email });
        assert.ok(refused.error, 'the publishable key may not use the admin API');
    });

    test('local sign-out ends that session only; global ends them all', async () => {
        const a = await newUser();
        const second = await signIn(a.email);
        const third = await signIn(a.email);
        const firstRefresh = a.session.refresh_token;
        const { error } = await a.client.auth.signOut({ scope: 'local' });
        assert.ifError(error);
        const dead = await client().auth.refreshSession({ refresh_token: firstRefresh });
        assert.equal(dead.error?.status, 400, 'the signed-out session cannot be refreshed');
        const alive = await second.client.auth.getUser();
        assert.ifError(alive.error);

        const global = await second.client.auth.signOut({ scope: 'global' });
        assert.ifError(global.error);
        const gone = await client().auth.refreshSession({ refresh_token: third.session.refresh_token });
        assert.equal(gone.error?.status, 400);
        const stale = await client().auth.getUser(third.session.access_token);
        // The client turns the service's 403 session_not_found into this error of its own.
        assert.equal(stale.error?.name, 'AuthSessionMissingError', JSON.stringify(stale.error));
    });

    test('a bad or missing token on /user is refused', async () => {
        const garbage = await client().auth.getUser('not-a-jwt');
        assert.equal(garbage.error?.status, 403);
        assert.equal(garbage.error?.code, 'bad_jwt');
        const response = await fetch(`${url}/auth/v1/user`, { headers: { apikey: publishableKey } });
        assert.equal(response.status, 401);
    });

    test('auth errors come in the shape the API version header asks for', async () => {
        const ask = (headers) =>
            fetch(`${url}/auth/v1/token?grant_type=password`, {
                method: 'POST',
                headers: { apikey: publishableKey, 'Content-Type': 'application/json', ...headers },
                body: JSON.stringify({ email: 'nobody@example.test', password: 'wrong' }),
            });
        const current = await ask({ 'X-Supabase-Api-Version': '2024-01-01' });
        assert.equal(current.status, 400);
        assert.equal(current.headers.get('x-supabase-api-version'), '2024-01-01');
        assert.equal(current.headers.get('x-sb-error-code'), 'invalid_credentials');
        const body = await current.json();
        assert.equal(body.code, 'invalid_credentials');
        assert.equal(body.message, 'Invalid login credentials');

        const legacy = await (await ask({})).json();
        assert.deepEqual(
            { code: legacy.code, error_code: legacy.error_code, msg: legacy.msg },
            { code: 400, error_code: 'invalid_credentials', msg: 'Invalid login credentials' },
        );
    });

    test('health answers while the service is up', async () => {
        const response = await fetch(`${url}/auth/v1/health`, { headers: { apikey: publishableKey } });
        assert.equal(response.status, 200);
        const body = await response.json();
        assert.equal(typeof body.name, 'string');
    });
});
