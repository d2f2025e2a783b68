// The signed-in Mac's key: POST issues a new one for this Mac, DELETE withdraws it.
import { reply, serveFunction } from '../_shared/http.ts';
import { asCaller } from '../_shared/session.ts';

serveFunction('mac-key', {
    POST: async (request) => {
        const [row] = await asCaller(request, (tx) => tx`select mac_key from parlevo.issue_mac_key()`);
        return reply(200, { macKey: row.mac_key });
    },
    DELETE: async (request) => {
        const [row] = await asCaller(request, (tx) => tx`select parlevo.withdraw_mac_key() as withdrawn`);
        return reply(200, { withdrawn: row.withdrawn });
    },
});
