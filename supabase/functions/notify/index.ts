// The Mac tells the phone about one of the caller's jobs: a row the phone reads through realtime, and a
// Web Push notice to each of the person's browsers, delivered after the reply.
import { bodyOf, reply, serveFunction, stringArg } from '../_shared/http.ts';
import { asCaller } from '../_shared/session.ts';
import { afterReply, deliverNotice } from '../_shared/web_push.ts';

serveFunction('notify', {
    POST: async (request) => {
        const body = await bodyOf(request);
        const jobId = stringArg(body, 'jobId');
        const notice = await asCaller(request, async (tx) => {
            await tx`select parlevo.notify(${jobId})`;
            // This call's own row: another notify of the person's may have committed one since.
            const [row] = await tx`select user_id, job_id, status from public.phone_notifications
                                    where user_id = auth.uid() and job_id::text = lower(btrim(${jobId}))
                                    order by id desc limit 1`;
            return { userId: row.user_id, jobId: row.job_id, status: row.status };
        });
        afterReply(deliverNotice(notice.userId, notice.jobId));
        return reply(200, { ok: true });
    },
});
