// The functions that take a secret without a session (pair-finish, mac-signin) allow a number of
// attempts per minute and caller, counted in the database; past it they answer 429.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { FunctionsHttpError } from '@supabase/supabase-js';
import { sleep, startLocalbase } from './support.mjs';

let backend;
before(async () => {
    backend = await startLocalbase(['--attempts-per-minute', '3']);
});
after(() => backend?.stop());

async function statusOf(name, body) {
    const { error } = await backend.client().functions.invoke(name, { body });
    if (!error) return { status: 200 };
    assert.ok(error instanceof FunctionsHttpError, `expected an error reply, got ${error}`);
    return { status: error.context.status, body: await error.context.json() };
}

test('the fourth attempt in a minute is refused, at each function on its own', async () => {
    // The count is per minute: start early in one.
    const second = new Date().getSeconds();
    if (second > 45) await sleep((61 - second) * 1000);

    for (let i = 0; i < 3; ++i) {
        const wrong = await statusOf('pair-finish', { code: 'ABCD-EFGH' });
        assert.equal(wrong.status, 400, 'a wrong code is still answered as such');
        assert.match(wrong.body.error, /not right/);
    }
    const refused = await statusOf('pair-finish', { code: 'ABCD-EFGH' });
    assert.equal(refused.status, 429);
    assert.equal(typeof refused.body.error, 'string');

    for (let i = 0; i < 3; ++i) assert.equal((await statusOf('mac-signin', { macKey: '0'.repeat(64) })).status, 404);
    assert.equal((await statusOf('mac-signin', { macKey: '0'.repeat(64) })).status, 429);
    // A malformed attempt counts too.
    assert.equal((await statusOf('mac-signin', 'not an object')).status, 429);
});
