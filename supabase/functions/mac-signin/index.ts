// The Mac signs in again with its key: it gets a sign-in token; 404 for a key unknown or withdrawn.
import { asService } from '../_shared/db.ts';
import { bodyOf, reply, serveFunction, stringArg } from '../_shared/http.ts';
import { signInToken, takeAttempt } from '../_shared/signin.ts';

serveFunction('mac-signin', {
    POST: async (request) => {
        await takeAttempt(request, 'mac-signin');
        const body = await bodyOf(request);
        const macKey = stringArg(body, 'macKey');
        return await asService(async (tx) => {
            const [row] = await tx`select user_id, key_id from parlevo.mac_signin(${macKey})`;
            return reply(200, { tokenHash: await signInToken(tx, row.user_id, row.key_id) });
        });
    },
});
