#import "VUZObjectViewer.h"
#import "VUZRuntimeUtility.h"
#import "NSObject+VUZReflection.h"

typedef NS_ENUM(NSInteger, VUZViewerSection) {
  VUZViewerSectionClasses,
  VUZViewerSectionProperties,
  VUZViewerSectionIvars,
  VUZViewerSectionMethods,
  VUZViewerSectionCount
};

@implementation VUZObjectViewer {
  NSArray<NSArray<NSString *> *> *_rows;
  UITableView *_table;
}

- (instancetype)initWithObject:(id)object {
  if ((self = [super initWithNibName:nil bundle:nil])) {
    _object = object;
    Class cls = [object class];
    NSDictionary<NSString *, id> *values = [object flx_propertyValues];
    NSMutableArray<NSString *> *properties = [NSMutableArray array];
    for (NSString *name in [cls flx_propertyNames]) {
      [properties addObject:[NSString stringWithFormat:@"%@ = %@", name, values[name]]];
    }
    _rows = @[
      [VUZRuntimeUtility superclassChainOfClass:cls],
      properties,
      [VUZRuntimeUtility ivarDescriptionsOfClass:cls],
      [cls flx_methodNames],
    ];
    self.title = NSStringFromClass(cls);
  }
  return self;
}

- (void)viewDidLoad {
  [super viewDidLoad];
  _table = [[UITableView alloc] initWithFrame:self.view.bounds style:UITableViewStyleGrouped];
  _table.autoresizingMask = UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight;
  _table.dataSource = self;
  _table.delegate = self;
  [self.view addSubview:_table];
}

- (NSInteger)numberOfSectionsInTableView:(UITableView *)tableView {
  return VUZViewerSectionCount;
}

- (NSString *)tableView:(UITableView *)tableView titleForHeaderInSection:(NSInteger)section {
  switch ((VUZViewerSection)section) {
    case VUZViewerSectionClasses: return @"Class hierarchy";
    case VUZViewerSectionProperties: return @"Properties";
    case VUZViewerSectionIvars: return @"Instance variables";
    case VUZViewerSectionMethods: return @"Methods";
    default: return nil;
  }
}

- (NSInteger)tableView:(UITableView *)tableView numberOfRowsInSection:(NSInteger)section {
  return section < (NSInteger)_rows.count ? (NSInteger)_rows[section].count : 0;
}

- (UITableViewCell *)tableView:(UITableView *)tableView cellForRowAtIndexPath:(NSIndexPath *)indexPath {
  UITableViewCell *cell = [tableView dequeueReusableCellWithIdentifier:@"row"];
  if (!cell) cell = [[UITableViewCell alloc] initWithStyle:UITableViewCellStyleDefault reuseIdentifier:@"row"];
  cell.textLabel.text = _rows[indexPath.section][indexPath.row];
  cell.textLabel.font = [UIFont monospacedSystemFontOfSize:12 weight:UIFontWeightRegular];
  return cell;
}

- (void)tableView:(UITableView *)tableView didSelectRowAtIndexPath:(NSIndexPath *)indexPath {
  [tableView deselectRowAtIndexPath:indexPath animated:YES];
  if (indexPath.section != VUZViewerSectionClasses) return;
  Class cls = NSClassFromString(_rows[indexPath.section][indexPath.row]);
  if (cls) [self.navigationController pushViewController:[[VUZObjectViewer alloc] initWithObject:cls] animated:YES];
}

@end
