// The launcher update overlay's rate texts, samples and status lines.
import { describe, expect, it } from "vitest";
import { describeUpdateState, formatRate, formatSize, sampleUpdateRate } from "./updateOverlayMath";

describe("update overlay figures", () => {
  it.each([
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1_048_576, "1.0 MB"],
  ])("size %s", (n, t) => expect(formatSize(n)).toBe(t));

  it("rate texts", () => {
    expect(formatRate(500_000)).toBe("488.3 KB/s");
    expect(formatRate(1023.4)).toBe("1023 B/s");
    expect(formatRate(3 * 1_048_576)).toBe("3.0 MB/s");
  });

  it("samples only after 100 ms and does not smooth", () => {
    let s = { rate: 0, sampleBytes: 0, sampleTime: 0 };
    s = sampleUpdateRate(s, 1000, 50);
    expect(s).toEqual({ rate: 0, sampleBytes: 0, sampleTime: 0 });
    s = sampleUpdateRate(s, 100_000, 200);
    expect(s.rate).toBe(500_000);
    s = sampleUpdateRate(s, 100_000, 400);
    expect(s.rate).toBe(0);
  });

  it("describes each status", () => {
    expect(describeUpdateState({ status: "Available", version: "0.28.0" }, 0)).toEqual({
      statusLine: "Update 0.28.0 available",
      percent: 0,
      message1: "",
    });
    expect(describeUpdateState({ status: "Downloading", progress: { downloaded: 2048, total: null } }, 0)).toEqual({
      statusLine: "Downloading update...",
      percent: 0,
      message1: "2.0 KB / ?",
    });
    const d = describeUpdateState({ status: "Downloading", progress: { downloaded: 512, total: 1024 } }, 256);
    expect(d).toEqual({
      statusLine: "Downloading update...",
      percent: 50,
      message1: "512 B / 1.0 KB (256 B/s)",
      estimatedSecondsRemaining: 2,
    });
    expect(describeUpdateState({ status: "Ready" }, 5).percent).toBe(100);
    expect(describeUpdateState({ status: "Error", message: "bad sig" }, 0).statusLine).toBe("Error: bad sig");
  });
});
