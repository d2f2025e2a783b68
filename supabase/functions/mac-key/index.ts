// Mac keys. POST: a paired Mac's session gets a new key for this Mac. DELETE: withdraws this Mac's
// key, the key of the caller's session; or, with {macKey} in the body and no session needed, that key
// (an unpaired Mac settling a withdrawal it still owes), limited like mac-signin.
import { asService } from '../_shared/db.ts';
import { bodyOf, reply, serveFunction, stringArg } from '../_shared/http.ts';
import { asCaller } from '../_shared/session.ts';
import { wrongKey } from '../_shared/signin.ts';

serveFunction('mac-key', {
    POST: async (request) => {
        const [row] = await asCaller(request, (tx) => tx`select mac_key from parlevo.issue_mac_key()`);
        return reply(200, { macKey: row.mac_key });
    },
    DELETE: async (request) => {
        const body = await bodyOf(request);
        if (!('macKey' in body)) {
            const [row] = await asCaller(request, (tx) => tx`select parlevo.withdraw_mac_key() as withdrawn`);
            return reply(200, { withdrawn: row.withdrawn });
        }
        const macKey = stringArg(body, 'macKey');
        const [row] = await asService((tx) => tx`select parlevo.withdraw_key_by_itself(${macKey}) as withdrawn`);
        if (row.withdrawn === null) throw await wrongKey(request, 'mac-key');
        return reply(200, { withdrawn: row.withdrawn });
    },
});
