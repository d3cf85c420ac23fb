// Draws the page icon (public/favicon.svg) and the two logos (src/assets/logo-mark.png, src/assets/logo.png).
// The outputs are committed; run this only to change the artwork: node scripts/draw-artwork.mjs
// The PNGs are rendered by Debian's chromium through playwright-core, with a transparent background.
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const web = join(here, '..');

// The mark: a hexagon tiled by three rhombi (one tile of a tessellation), each pulled in a little so the
// seams show.
function rhombi(cx, cy, r, gap) {
  const pt = (deg) => [cx + r * Math.cos((deg * Math.PI) / 180), cy + r * Math.sin((deg * Math.PI) / 180)];
  const top = pt(-90), ur = pt(-30), lr = pt(30), bottom = pt(90), ll = pt(150), ul = pt(210);
  const c = [cx, cy];
  const shrink = (poly) => {
    const mx = poly.reduce((s, p) => s + p[0], 0) / poly.length;
    const my = poly.reduce((s, p) => s + p[1], 0) / poly.length;
    return poly.map(([x, y]) => [mx + (x - mx) * (1 - gap), my + (y - my) * (1 - gap)]);
  };
  const d = (poly) => 'M' + shrink(poly).map(([x, y]) => `${x.toFixed(2)} ${y.toFixed(2)}`).join('L') + 'Z';
  return { top: d([top, ur, c, ul]), left: d([ul, c, bottom, ll]), right: d([c, ur, lr, bottom]) };
}

function markSvg(size) {
  const p = rhombi(size / 2, size / 2, size * 0.46, 0.09);
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${size} ${size}" width="${size}" height="${size}">
  <defs>
    <linearGradient id="g" x1="0" y1="0" x2="1" y2="1">
      <stop offset="0" stop-color="#8b5cf6"/><stop offset="1" stop-color="#22d3ee"/>
    </linearGradient>
  </defs>
  <path d="${p.top}" fill="#c4b5fd"/>
  <path d="${p.left}" fill="url(#g)"/>
  <path d="${p.right}" fill="#22d3ee"/>
</svg>
`;
}

function logoSvg(width, height) {
  const mark = rhombi(height / 2, height / 2, height * 0.42, 0.09);
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${width} ${height}" width="${width}" height="${height}">
  <defs>
    <linearGradient id="g" x1="0" y1="0" x2="1" y2="1">
      <stop offset="0" stop-color="#8b5cf6"/><stop offset="1" stop-color="#22d3ee"/>
    </linearGradient>
    <linearGradient id="t" x1="0" y1="0" x2="1" y2="0">
      <stop offset="0" stop-color="#8b5cf6"/><stop offset="1" stop-color="#22d3ee"/>
    </linearGradient>
  </defs>
  <path d="${mark.top}" fill="#c4b5fd"/>
  <path d="${mark.left}" fill="url(#g)"/>
  <path d="${mark.right}" fill="#22d3ee"/>
  <text x="${height * 1.08}" y="${height * 0.7}" font-family="DejaVu Sans, sans-serif" font-weight="700"
        font-size="${height * 0.56}" letter-spacing="${height * 0.01}" fill="url(#t)">Tessary</text>
</svg>
`;
}

async function renderPng(browser, svg, width, height, out) {
  const page = await browser.newPage({ viewport: { width, height }, deviceScaleFactor: 1 });
  await page.setContent(
    `<!doctype html><html><body style="margin:0;background:transparent">${svg}</body></html>`,
  );
  await page.locator('svg').screenshot({ path: out, omitBackground: true });
  await page.close();
}

writeFileSync(join(web, 'public', 'favicon.svg'), markSvg(64));
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run'],
});
try {
  await renderPng(browser, markSvg(128), 128, 128, join(web, 'src', 'assets', 'logo-mark.png'));
  await renderPng(browser, logoSvg(480, 128), 480, 128, join(web, 'src', 'assets', 'logo.png'));
} finally {
  await browser.close();
}
console.log('drew public/favicon.svg, src/assets/logo-mark.png, src/assets/logo.png');
