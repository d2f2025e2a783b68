// The watchdog asks whether to restart the app. It sends the publishable key only: the Mac key in the
// body is what identifies the Mac. An unknown key is answered as "no restart", and counts towards the
// attempt limit as at mac-signin.
import { asService } from '../_shared/db.ts';
import { reply, serveFunction } from '../_shared/http.ts';
import { macKeyOf, wrongKey } from '../_shared/signin.ts';

serveFunction('mac-command', {
    POST: async (request) => {
        const macKey = await macKeyOf(request, 'mac-command');
        const [row] = await asService((tx) => tx`select parlevo.mac_command(${macKey}) as restart`);
        if (row.restart === null) {
            const refusal = await wrongKey(request, 'mac-command');
            if (refusal.status === 429) throw refusal;
        }
        return reply(200, { restart: row.restart === true });
    },
});
