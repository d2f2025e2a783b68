// What a job waits for from the person, if anything: an open question not yet answered (a reply to
// an earlier question does not count), or a draft.
import type { Job } from './types';

export function waitsFor(job: Pick<Job, 'ask' | 'ask_reply' | 'status'>): 'question' | 'draft' | null {
    if (job.ask && (!job.ask_reply || String(job.ask_reply.id) !== String(job.ask.id))) return 'question';
    if (job.status === 'drafted') return 'draft';
    return null;
}
