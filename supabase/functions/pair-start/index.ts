// The phone asks for a pairing code to show; it needs a session.
import { reply, serveFunction } from '../_shared/http.ts';
import { asCaller } from '../_shared/session.ts';

serveFunction('pair-start', {
    POST: async (request) => {
        const [row] = await asCaller(
            request,
            (tx) => tx`select code, to_json(expires_at) #>> '{}' as expires_at from parlevo.pair_start()`,
        );
        return reply(200, { code: row.code, expires_at: row.expires_at });
    },
});
