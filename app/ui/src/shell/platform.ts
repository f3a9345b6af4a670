export type Platform = "windows" | "macos" | "linux";

export function platformOf(uaPlatform: string | undefined, ua: string): Platform {
  const s = uaPlatform || ua;
  if (/windows|win32|win64/i.test(s)) return "windows";
  if (/mac|iphone|ipad/i.test(s)) return "macos";
  return "linux";
}

export function currentPlatform(): Platform {
  const nav = navigator as Navigator & { userAgentData?: { platform?: string } };
  return platformOf(nav.userAgentData?.platform ?? nav.platform, nav.userAgent);
}
