// The Mac types the code the phone shows: it gets a sign-in token and its key. No session. A caller
// past its attempts is refused before the code is looked at.
import { asService } from '../_shared/db.ts';
import { reply, serveFunction } from '../_shared/http.ts';
import { signInToken, withCode } from '../_shared/signin.ts';

serveFunction('pair-finish', {
    POST: (request) =>
        withCode(request, (code) =>
            asService(async (tx) => {
                const [row] = await tx`select user_id, key_id, mac_key from parlevo.pair_finish(${code})`;
                const tokenHash = await signInToken(tx, row.user_id, row.key_id);
                return reply(200, { tokenHash, macKey: row.mac_key });
            })),
});
