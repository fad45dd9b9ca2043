// The PNG helper of the image script that the browser tests share.
export function pngChunk(type: string, data: Buffer): Buffer;
