// The phone asks the user's Macs to restart; it needs a session.
import { reply, serveFunction } from '../_shared/http.ts';
import { asCaller } from '../_shared/session.ts';

serveFunction('mac-restart', {
    POST: async (request) => {
        await asCaller(request, (tx) => tx`select parlevo.mac_restart()`);
        return reply(200, { ok: true });
    },
});
