#include "mac/worker/worker.h"

// The sending lane's steps. Sending through Mail and Messages and saving to Drafts come with their
// own files; until then the lane finds nothing to do.

QCoro::Task<bool> Worker::sendOne()
{
    co_return false;
}

QCoro::Task<bool> Worker::parkOne()
{
    co_return false;
}
