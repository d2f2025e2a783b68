// The Mac signs in again with its key: it gets a sign-in token. A key unknown or withdrawn gets the
// function's own 404, which its body's `code` tells apart from any other 404. Only wrong keys count
// towards the attempt limit: a right key is never refused by it.
import { asService } from '../_shared/db.ts';
import { reply, serveFunction } from '../_shared/http.ts';
import { macKeyOf, signInToken, wrongKey } from '../_shared/signin.ts';

serveFunction('mac-signin', {
    POST: async (request) => {
        const macKey = await macKeyOf(request, 'mac-signin');
        const signedIn = await asService(async (tx) => {
            const [row] = await tx`select user_id, key_id from parlevo.mac_signin(${macKey})`;
            return row ? reply(200, { tokenHash: await signInToken(tx, row.user_id, row.key_id) }) : null;
        });
        if (signedIn) return signedIn;
        throw await wrongKey(request, 'mac-signin');
    },
});
