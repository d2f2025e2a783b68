// The Mac types the code the phone shows: it gets a sign-in token and its key. No session.
import { asService } from '../_shared/db.ts';
import { bodyOf, reply, serveFunction, stringArg } from '../_shared/http.ts';
import { signInToken, takeAttempt } from '../_shared/signin.ts';

serveFunction('pair-finish', {
    POST: async (request) => {
        await takeAttempt(request, 'pair-finish');
        const body = await bodyOf(request);
        const code = stringArg(body, 'code');
        return await asService(async (tx) => {
            const [row] = await tx`select user_id, key_id, mac_key from parlevo.pair_finish(${code})`;
            const tokenHash = await signInToken(tx, row.user_id, row.key_id);
            return reply(200, { tokenHash, macKey: row.mac_key });
        });
    },
});
