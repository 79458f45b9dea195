// The contrast of two colours as the web's accessibility guidelines measure
// it: (L1 + 0.05) / (L2 + 0.05) of their relative luminances, from 1 to 21.

// "rgb(r, g, b)" (as readPng gives a pixel) as [r, g, b].
function channels(colour) {
  const match = /^rgb\((\d+), (\d+), (\d+)\)$/.exec(colour);
  if (!match) throw new Error(`not an opaque rgb() colour: ${colour}`);
  return match.slice(1).map(Number);
}

function luminance(colour) {
  const [r, g, b] = channels(colour).map((value) => {
    const c = value / 255;
    return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

export function contrast(a, b) {
  const [high, low] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (high + 0.05) / (low + 0.05);
}
