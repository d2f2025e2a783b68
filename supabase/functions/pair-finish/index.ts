// The Mac types the code the phone shows and names its install: it gets a session, already linked to
// its new key, and the key. No session is needed. A caller past its attempts is refused before the code
// is looked at.
import { asService } from '../_shared/db.ts';
import { reply, serveFunction } from '../_shared/http.ts';
import { installOf, signingInMac, withCode } from '../_shared/signin.ts';

serveFunction('pair-finish', {
    POST: (request) =>
        withCode(request, (code, body) => {
            const install = installOf(body);
            return signingInMac((start) =>
                asService(async (tx) => {
                    const [row] = await tx`select user_id, key_id, mac_key from parlevo.pair_finish(${code}, ${install})`;
                    const session = await start(tx, row.user_id, row.key_id);
                    return reply(200, { session, macKey: row.mac_key });
                }));
        }),
});
