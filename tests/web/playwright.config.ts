// The phone web app in Debian's Chromium at a phone's size. tests/web/run.sh starts what a project
// needs (localbase serving the built app, and for the whole flow the Mac) and passes it in PARLEVO_WEB_*.
import { defineConfig } from '@playwright/test';

const out = process.env.PARLEVO_WEB_OUT ?? 'test-results';

export default defineConfig({
    testDir: '.',
    outputDir: `${out}/results`,
    // One browser at a time: the machine has two cores, and the flow's steps depend on each other.
    workers: 1,
    fullyParallel: false,
    retries: 0,
    timeout: 60_000,
    expect: { timeout: 10_000 },
    forbidOnly: true,
    reporter: [['list']],
    use: {
        baseURL: process.env.PARLEVO_WEB_URL,
        browserName: 'chromium',
        // Debian's chromium; Playwright never downloads a browser here.
        launchOptions: { executablePath: process.env.PARLEVO_CHROMIUM ?? '/usr/bin/chromium' },
        viewport: { width: 390, height: 844 },
        deviceScaleFactor: 2,
        isMobile: true,
        hasTouch: true,
        colorScheme: 'light',
        serviceWorkers: 'allow',
        trace: 'retain-on-failure',
        screenshot: 'only-on-failure',
    },
    projects: [
        { name: 'app', testMatch: 'app/*.test.ts', timeout: 120_000 },
        { name: 'flow', testMatch: 'flow/*.test.ts', timeout: 300_000 },
    ],
});
