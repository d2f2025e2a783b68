// Where a push service is told about a job. The phone reads the notification row through realtime
// today; a push service (APNs through a provider) would be called from here with the same facts.
export async function sendPush(_notice: { userId: string; jobId: string; status: string }): Promise<void> {
    // No push service is configured.
}
