// Right after verifying its sign-in token the Mac proves which key its new session belongs to, with the
// key or (straight after pairing) the sign-in token it was given, and names its install. The backend
// links the session to the key only when both are the caller's.
import { bodyOf, reply, serveFunction, stringArg } from '../_shared/http.ts';
import { asCaller } from '../_shared/session.ts';

serveFunction('mac-link', {
    POST: async (request) => {
        const body = await bodyOf(request);
        const macKey = stringArg(body, 'macKey');
        const tokenHash = stringArg(body, 'tokenHash');
        const install = stringArg(body, 'install');
        await asCaller(request, (tx) => tx`select parlevo.link_mac_session(${macKey}, ${tokenHash}, ${install})`);
        return reply(200, { linked: true });
    },
});
