import { defineConfig } from 'vite';
import { VitePWA } from 'vite-plugin-pwa';
import { precompress } from './precompress';

export default defineConfig({
    // Relative paths: the same files serve from a site's root or from a folder of it.
    base: './',
    esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
    build: {
        target: 'es2022',
        assetsInlineLimit: 0,
        modulePreload: { polyfill: false },
        rollupOptions: { output: { manualChunks: { supabase: ['@supabase/supabase-js'] } } },
    },
    plugins: [
        VitePWA({
            strategies: 'injectManifest',
            srcDir: 'src',
            filename: 'sw.ts',
            // The app registers the worker itself, from its bundle: the page carries no inline script.
            injectRegister: false,
            injectManifest: { globPatterns: ['**/*.{js,css,html,png,svg}'] },
            manifest: {
                name: 'Parlevo',
                short_name: 'Parlevo',
                description: 'Dictate to Claude Code on your Mac.',
                start_url: './',
                scope: './',
                display: 'standalone',
                background_color: '#f6f7f9',
                theme_color: '#2f3e52',
                icons: [
                    { src: 'icon-192.png', sizes: '192x192', type: 'image/png' },
                    { src: 'icon-512.png', sizes: '512x512', type: 'image/png' },
                    { src: 'icon-maskable.png', sizes: '512x512', type: 'image/png', purpose: 'maskable' },
                ],
            },
        }),
        precompress(),
    ],
});
