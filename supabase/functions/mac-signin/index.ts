// The Mac signs in again with its key and names its install: it gets a session, already linked to the
// key. A key unknown or withdrawn gets the function's own 404, which its body's `code` tells apart from
// any other 404; a key of another install a coded 403. Only wrong keys count towards the attempt limit:
// a right key is never refused by it.
import { asService } from '../_shared/db.ts';
import { reply, serveFunction, stringArg } from '../_shared/http.ts';
import { installOf, keyBody, refusedKey, signingInMac, wrongKey } from '../_shared/signin.ts';

serveFunction('mac-signin', {
    POST: async (request) => {
        const body = await keyBody(request, 'mac-signin');
        const install = installOf(body);
        const macKey = stringArg(body, 'macKey');
        const session = await signingInMac((start) =>
            asService(async (tx) => {
                let rows;
                try {
                    rows = await tx`select user_id, key_id from parlevo.mac_signin(${macKey}, ${install})`;
                } catch (e) {
                    throw refusedKey(e);
                }
                const [row] = rows;
                return row ? await start(tx, row.user_id, row.key_id) : null;
            }));
        if (session) return reply(200, { session });
        throw await wrongKey(request, 'mac-signin');
    },
});
