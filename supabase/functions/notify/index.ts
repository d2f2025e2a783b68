// The Mac tells the phone about one of the caller's jobs: a row the phone reads through realtime, and
// the push service's turn.
import { bodyOf, reply, serveFunction, stringArg } from '../_shared/http.ts';
import { sendPush } from '../_shared/push.ts';
import { asCaller } from '../_shared/session.ts';

serveFunction('notify', {
    POST: async (request) => {
        const body = await bodyOf(request);
        const jobId = stringArg(body, 'jobId');
        const notice = await asCaller(request, async (tx) => {
            await tx`select parlevo.notify(${jobId})`;
            const [row] = await tx`select user_id, job_id, status from public.phone_notifications
                                    where user_id = auth.uid() order by id desc limit 1`;
            return { userId: row.user_id, jobId: row.job_id, status: row.status };
        });
        await sendPush(notice);
        return reply(200, { ok: true });
    },
});
