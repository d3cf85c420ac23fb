// The dashboard's screens.
import type { ComponentType } from 'preact';
import type { StatusView } from '../status';
import { Backups } from './Backups';
import { Devices, SidebarDevices } from './Devices';
import { Messages } from './Messages';
import { MyFiles } from './MyFiles';
import { Settings } from './Settings';
import { Shares } from './Shares';

export type Screen = 'files' | 'backups' | 'shares' | 'devices' | 'messages' | 'settings';

export interface ScreenProps {
  status: StatusView;
  // Opens another screen (the settings screen's back button goes to "files").
  go: (screen: Screen) => void;
  // Reads the status again at once.
  refreshStatus: () => void;
}

export const SCREENS: Record<Screen, ComponentType<ScreenProps>> = {
  files: MyFiles,
  backups: Backups,
  shares: Shares,
  devices: Devices,
  messages: Messages,
  settings: Settings,
};

// The side bar's short device list, below its first group; its "See all" link calls `onSeeAll`.
export { SidebarDevices };
