// The watchdog asks whether to restart the app. It sends the publishable key only: the Mac key in the
// body is what identifies the Mac.
import { asService } from '../_shared/db.ts';
import { bodyOf, reply, serveFunction, stringArg } from '../_shared/http.ts';

serveFunction('mac-command', {
    POST: async (request) => {
        const body = await bodyOf(request);
        const macKey = stringArg(body, 'macKey');
        const [row] = await asService((tx) => tx`select parlevo.mac_command(${macKey}) as restart`);
        return reply(200, { restart: row.restart === true });
    },
});
