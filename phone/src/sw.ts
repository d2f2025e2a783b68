/// <reference lib="webworker" />
// The service worker: keeps the app shell so that the app opens without a network. Data is never
// cached here (the jobs kept for offline live in IndexedDB), and nothing is queued to send later.
// Push notifications will be received here.
import { cleanupOutdatedCaches, precacheAndRoute } from 'workbox-precaching';

declare const self: ServiceWorkerGlobalScope & { __WB_MANIFEST: Array<{ url: string; revision: string | null }> };

cleanupOutdatedCaches();
precacheAndRoute(self.__WB_MANIFEST);

self.addEventListener('message', (event: ExtendableMessageEvent) => {
    if ((event.data as { type?: string } | null)?.type === 'SKIP_WAITING') void self.skipWaiting();
});

// The first version takes the open page at once, so that it works offline without a reload; later
// versions wait for the person's "Reload".
self.addEventListener('activate', (event: ExtendableEvent) => event.waitUntil(self.clients.claim()));
