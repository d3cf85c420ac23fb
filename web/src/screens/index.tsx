// The dashboard's screens. Each area's screen replaces its empty panel here as it is built.
import type { ComponentType } from 'preact';
import type { StatusView } from '../status';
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

function emptyPanel(screen: Screen): ComponentType<ScreenProps> {
  const Panel = () => <section class="panel panel-empty" data-screen={screen} />;
  Panel.displayName = `EmptyPanel(${screen})`;
  return Panel;
}

export const SCREENS: Record<Screen, ComponentType<ScreenProps>> = {
  files: MyFiles,
  backups: emptyPanel('backups'),
  shares: Shares,
  devices: Devices,
  messages: Messages,
  settings: Settings,
};

// The side bar's short device list, below its first group; its "See all" link calls `onSeeAll`.
export { SidebarDevices };
