// Maintenance notices of the launcher status document. The main view polls `fetchMaintenanceNotices` and shows
// the notice chosen for the current channel.
export interface MaintenanceNotice {
  id: string;
  blocksLaunch: boolean;
}

export async function fetchMaintenanceNotices(): Promise<MaintenanceNotice[]> {
  return [];
}

export function selectMaintenanceNotice(notices: MaintenanceNotice[], _currentGame: string): MaintenanceNotice | null {
  return notices[0] ?? null;
}
